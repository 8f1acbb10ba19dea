// Texts holding a NUL byte, given to every argument of the page's commands that becomes a path
// or a file name, through the program's own command path (kavro-invoke): each command answers
// the text it gives for an unusable path or name, and nothing on the disk changes. The system
// reads a path only up to its first NUL, so "D\0junk" would act on D.
#include "core/json/value.hpp"
#include "shell/commands/command_table.hpp"
#include "tests/support/invoke_runner.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/waiting.hpp"

#include <algorithm>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <set>
#include <signal.h>
#include <string>
#include <thread>
#include <vector>

namespace kavro::program {
namespace {

namespace stdfs = std::filesystem;
using kavro::testing::InvokeRunner;
using kavro::testing::kHang;
using kavro::testing::TempFolder;
using kavro::testing::write_file;

constexpr std::string_view kDevice = "dev-1";

std::string with_nul(std::string_view before, std::string_view after) {
  std::string text(before);
  text += '\0';
  text += after;
  return text;
}

// What the operator's side of the file system holds: each entry below `home` with its type and,
// for a file, its content; the program's own folders (its runtime root and configuration, the
// runner and its log) left out.
std::map<std::string, std::string> listing(const stdfs::path& home) {
  static const std::set<std::string> program_own = {"bin", "config", "data", "kavro-invoke.log"};
  std::map<std::string, std::string> entries;
  for (auto it = stdfs::recursive_directory_iterator(home);
       it != stdfs::recursive_directory_iterator(); ++it) {
    const std::string relative = stdfs::relative(it->path(), home).string();
    if (it.depth() == 0 && program_own.contains(relative)) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink())
      entries[relative] = "link";
    else if (it->is_directory())
      entries[relative] = "folder";
    else
      entries[relative] = "file:" + kavro::testing::read_file(it->path());
  }
  return entries;
}

// The entries in which two listings differ, for the failure's message.
std::string changes(const std::map<std::string, std::string>& before,
                    const std::map<std::string, std::string>& after) {
  std::string text;
  for (const auto& [name, entry] : after) {
    if (const auto found = before.find(name); found == before.end() || found->second != entry)
      text += " new or changed: " + json::Value(name).dump();
  }
  for (const auto& [name, entry] : before) {
    if (!after.contains(name))
      text += " gone: " + json::Value(name).dump();
  }
  return text;
}

// What `read` returns (a reply); none when it does not return within the hang limit, and the
// runner is then killed, which ends the read.
template <class Read>
std::optional<json::Value> within_hang_limit(InvokeRunner& runner, Read read) {
  std::promise<json::Value> replied;
  std::future<json::Value> reply = replied.get_future();
  std::thread reader([&] { replied.set_value(read()); });
  const bool answered = reply.wait_for(kHang) == std::future_status::ready;
  if (!answered)
    ::kill(runner.pid(), SIGKILL);
  reader.join();
  if (!answered)
    return std::nullopt;
  return reply.get();
}

class UnusablePaths : public ::testing::Test {
protected:
  UnusablePaths() {
    stdfs::create_directories(d / "clean");
    stdfs::create_directories(d / "dl");
    write_file(d / "real.mp4", "not a video, but a file");
    write_file(d / "clean/inside.mp4", "inside");
    write_file(d / "app.apk", "an apk");
    // A phone of this PC in the map: the commands that need one reach their path checks.
    stdfs::create_directories(home / "data/Kavro");
    write_file(home / "data/Kavro/local-device-map.json",
               "{\"" + std::string(kDevice) + "\":\"emulator-5554\"}");
  }

  std::string in_d(std::string_view name) const { return (d / name).string(); }

  TempFolder home;
  const stdfs::path d = home / "D";
};

struct NulCase {
  std::string command;
  // The argument given the text with a NUL; "record.field" for a field of a record argument.
  std::string argument;
  json::Value args;
  // The reply: ok and the value (the error text when not ok).
  bool ok = false;
  json::Value value;
};

TEST_F(UnusablePaths, every_path_or_name_argument_refuses_a_nul_with_its_own_text) {
  const std::string folder_nul = with_nul(d.string(), "junk");
  const std::string name_nul = with_nul("nul", "name.png");
  const json::Value one_byte = json::Value::array({1});
  const std::vector<NulCase> cases = {
      {"save_tool_file",
       "fileName",
       {{"fileName", name_nul}, {"bytes", one_byte}},
       false,
       "文件名无效"},
      {"save_tool_file_to_directory",
       "fileName",
       {{"directory", d.string()}, {"fileName", name_nul}, {"bytes", one_byte}},
       false,
       "文件名无效"},
      {"copy_check_export",
       "folder",
       {{"folder", folder_nul}, {"title", "t"}, {"text", "x"}, {"format", "md"}},
       false,
       "保存位置不存在"},
      {"asset_import",
       "paths",
       {{"paths",
         json::Value::array({with_nul(in_d("real.mp4"), ".txt"), with_nul(in_d("clean"), "junk")})},
        {"force", false}},
       true,
       json::Value::array(
           {{{"error", "文件不存在或不可访问"}, {"path", with_nul(in_d("real.mp4"), ".txt")}},
            {{"error", "文件不存在或不可访问"}, {"path", with_nul(in_d("clean"), "junk")}}})},
      {"install_apk_to_device",
       "apkPath",
       {{"deviceId", kDevice}, {"apkPath", with_nul(in_d("app.apk"), ".txt")}},
       false,
       "APK文件不存在或路径无效"},
      {"upload_media_to_device",
       "fileName",
       {{"deviceId", kDevice}, {"fileName", name_nul}, {"bytes", one_byte}},
       false,
       "文件名无效"},
      {"video_download_settings",
       "settings.folder",
       {{"settings",
         {{"folder", with_nul(in_d("dl"), "junk")},
          {"rememberUrl", false},
          {"maxConcurrency", 1},
          {"noticeSeen", false}}}},
       false,
       "保存位置不存在"},
      {"list_local_device_files",
       "path",
       {{"deviceId", kDevice}, {"path", with_nul("/sdcard/Download", "junk")}},
       false,
       "设备文件路径无效"},
      {"query_local_device_file_info",
       "path",
       {{"deviceId", kDevice}, {"path", with_nul("/sdcard/a.png", "junk")}},
       false,
       "设备文件路径无效"},
      {"read_local_device_image",
       "path",
       {{"deviceId", kDevice}, {"path", with_nul("/sdcard/a.png", ".png")}},
       false,
       "设备图片路径无效"},
      // Last: on a folder that exists before the NUL, the search for a free name once never
      // ended.
      {"save_tool_file_to_directory",
       "directory",
       {{"directory", folder_nul}, {"fileName", "shot.png"}, {"bytes", one_byte}},
       false,
       "保存目录无效"},
  };

  // Every path or file-name argument of the table has its case, so that a new one cannot go
  // without, and answers the refusal text of its row. The other cases are texts the table reads
  // as text (a list of paths answered entry by entry, a name that may become a safe one) or a
  // record's member, which their handlers answer.
  for (const shell::CommandSpec& row : shell::command_table()) {
    for (const shell::ArgumentSpec& argument : row.arguments) {
      if (argument.kind != shell::ArgumentKind::path &&
          argument.kind != shell::ArgumentKind::file_name)
        continue;
      const auto found = std::ranges::find_if(cases, [&](const NulCase& c) {
        return c.command == row.name && c.argument == argument.key;
      });
      if (found == cases.end()) {
        ADD_FAILURE() << row.name << " " << argument.key << " has no case";
        continue;
      }
      EXPECT_EQ(found->value, std::string(argument.refusal)) << row.name << " " << argument.key;
    }
  }

  InvokeRunner runner(home.path());
  const json::Value settings_before =
      runner.call("video_download_snapshot", json::Value::object())["value"]["settings"];
  const auto before = listing(home.path());
  for (const NulCase& c : cases) {
    const std::string what = c.command + " with a NUL in " + c.argument;
    // Each case names an argument of its command's row, so a renamed one cannot drop out.
    const shell::CommandSpec* row = shell::find_command(c.command);
    ASSERT_NE(row, nullptr) << c.command;
    const std::string key = c.argument.substr(0, c.argument.find('.'));
    EXPECT_TRUE(std::ranges::any_of(row->arguments, [&](const shell::ArgumentSpec& a) {
      return a.key == key;
    })) << what;

    const int id = runner.send(c.command, c.args);
    const auto reply = within_hang_limit(runner, [&] { return runner.reply_to(id); });
    ASSERT_TRUE(reply) << what << " did not answer";
    EXPECT_EQ((*reply)["ok"], c.ok) << what << ": " << reply->dump();
    EXPECT_EQ((*reply)["value"], c.value) << what << ": " << reply->dump();
    const auto after = listing(home.path());
    EXPECT_EQ(after, before) << what << " changed the disk:" << changes(before, after);
  }
  EXPECT_EQ(runner.call("video_download_snapshot", json::Value::object())["value"]["settings"],
            settings_before)
      << "a folder holding a NUL was stored";
  EXPECT_EQ(runner.finish(), 0);
}

// Each call once left a thread spinning for as long as the program ran.
TEST_F(UnusablePaths, a_folder_holding_a_nul_answers_every_time_and_the_program_ends) {
  InvokeRunner runner(home.path());
  const auto before = listing(home.path());
  const json::Value args{{"directory", with_nul(d.string(), "junk")},
                         {"fileName", "shot.png"},
                         {"bytes", json::Value::array({1})}};
  std::set<int> sent;
  for (int call = 0; call < 3; ++call)
    sent.insert(runner.send("save_tool_file_to_directory", args));
  // The calls run beside each other and answer in any order.
  std::set<int> answered;
  for (int call = 0; call < 3; ++call) {
    const auto reply = within_hang_limit(runner, [&] { return runner.next_reply(); });
    ASSERT_TRUE(reply) << answered.size() << " of the calls answered";
    EXPECT_EQ((*reply)["value"], "保存目录无效") << reply->dump();
    answered.insert((*reply)["id"].get<int>());
  }
  EXPECT_EQ(answered, sent);
  const auto after = listing(home.path());
  EXPECT_EQ(after, before) << changes(before, after);
  EXPECT_EQ(runner.finish(), 0);
}

} // namespace
} // namespace kavro::program
