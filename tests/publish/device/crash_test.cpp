// The publish center's process killed mid-push: its pushes die with it, the next run finds the
// open transfers and their publish task interrupted, and the pairs can be sent again.
#include "core/crypto.hpp"
#include "publish/detail/transfer_queue.hpp"
#include "tests/publish/device/device_push_fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/peer_start.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace kavro::publish {
namespace {

using namespace std::chrono_literals;
using assets::testing::eventually;

// tests/publish/transfer_run: the center in a process of its own, fed commands on a pipe.
class TransferRunProcess {
public:
  TransferRunProcess(const std::vector<std::string>& arguments, const std::filesystem::path& log) {
    std::vector<std::string> argv{
        (kavro::testing::binary_dir() / "tests/publish/publish_transfer_run").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto started = kavro::testing::start_peer(
        {.argv = std::move(argv), .input_pipe = true, .output_pipe = true, .log = log});
    pid_ = started.pid;
    commands_ = ::fdopen(started.input, "w");
    answers_ = ::fdopen(started.output, "r");
  }
  // A copy would kill the same process and close the same streams a second time.
  TransferRunProcess(const TransferRunProcess&) = delete;
  TransferRunProcess& operator=(const TransferRunProcess&) = delete;
  ~TransferRunProcess() {
    if (commands_)
      std::fclose(commands_);
    // kill_now() and finish() set pid_ to -1 once they have reaped the process. The check matters,
    // because kill() with -1 signals every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::fclose(answers_);
  }

  pid_t pid() const { return pid_; }

  // The reply to one command: "ok JSON" or "error JSON".
  std::string call(const std::string& name, const std::string& args) {
    std::fprintf(commands_, "%s %s\n", name.c_str(), args.c_str());
    // Without the flush the command could stay in the stdio buffer while the loop below waits for
    // its reply, and neither side would go on.
    std::fflush(commands_);
    std::string line;
    // If the process dies, the end of its output stops the loop and the caller gets what was read
    // so far, possibly an empty text.
    for (int c; (c = std::fgetc(answers_)) != EOF && c != '\n';)
      line.push_back(static_cast<char>(c));
    return line;
  }

  // Only this process is signalled, not its adb children, whose end the test checks separately.
  // Waiting here makes sure that it is gone before the test goes on.
  void kill_now() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Ends its input and waits for it: its exit status.
  int finish() {
    std::fclose(commands_);
    commands_ = nullptr;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // This is the raw status from waitpid, not the exit code: 0 means a normal exit with 0, but an
    // exit with 1 would read as 256.
    return status;
  }

private:
  pid_t pid_ = -1;
  std::FILE* commands_ = nullptr;
  std::FILE* answers_ = nullptr;
};

// The live children of `parent` whose command line holds `word` ("push").
std::vector<pid_t> children_running(pid_t parent, std::string_view word) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::ifstream stat_file(entry.path() / "stat");
    std::string stat_line;
    std::getline(stat_file, stat_line);
    // The name in parentheses may itself hold spaces and parentheses, so the fields are taken
    // after the last one. For "42 (a) b) S 7" the rest is "S 7": state S, parent 7. A process that
    // ended since the directory was read gives an empty line and is skipped.
    const auto close = stat_line.rfind(')');
    if (close == std::string::npos)
      continue;
    std::istringstream fields(stat_line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid != parent || state == 'Z')
      continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string words((std::istreambuf_iterator<char>(cmdline)), {});
    if (words.find(word) != std::string::npos)
      found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// A process has ended when its entry in /proc is gone, or when it is a zombie that its parent has
// not reaped yet.
bool process_ended(pid_t pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat_line;
  if (!std::getline(stat_file, stat_line))
    return true;
  const auto close = stat_line.rfind(')');
  return close != std::string::npos && close + 2 < stat_line.size() && stat_line[close + 2] == 'Z';
}

class TransferCrashTest : public testing::DevicePushTest {
protected:
  std::unique_ptr<TransferRunProcess> start_run() {
    return std::make_unique<TransferRunProcess>(
        std::vector<std::string>{root.string(), (folder.temp().path() / "adb").string(),
                                 folder.adb().string(), "phone", serial},
        folder.temp().path() / "publish_transfer_run.log");
  }
  // `extra` goes in just before the closing brace, so it must begin with a comma.
  static std::string transfer_args(const std::string& asset_id, std::string extra = {}) {
    return R"({"assetIds":[")" + asset_id + R"("],"deviceIds":["phone"])" + extra + "}";
  }
  // The one task id of an answer "ok [\"ID\"]".
  static std::string single_id(const std::string& answer) {
    EXPECT_EQ(answer.rfind("ok ", 0), 0u) << answer;
    // An error answer holds a text and no one-element array, so the caller gets a placeholder id
    // that matches no task, and the checks that follow fail instead of this function crashing.
    auto parsed = json::parse(answer.substr(answer.find(' ') + 1));
    if (!parsed || !parsed->is_array() || parsed->size() != 1)
      return "<none>";
    return parsed->at(0).get<std::string>();
  }
};

TEST_F(TransferCrashTest,
       killed_mid_push_leaves_every_open_task_interrupted_and_the_pair_sendable) {
  // The slow rate is set before the run starts, so that the 2 MiB files are still on their way
  // when the process is killed.
  phone->set_sync_rate(64 * 1024);
  std::string content(2 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>(i * 13 + 1);
  // Two of the three go out at once and the third stays queued, so the kill meets both kinds of
  // open task, TRANSFERRING and WAITING.
  const std::vector<std::string> assets{transferable_asset(content, "a.mp4"),
                                        transferable_asset(content, "b.mp4"),
                                        transferable_asset(content, "c.mp4")};
  const std::string campaign = make_campaign();
  const std::string publish_task = make_task(campaign, assets[0], "phone");

  auto run = start_run();
  std::vector<std::string> ids;
  ids.push_back(single_id(run->call(
      "asset_transfer", transfer_args(assets[0], R"(,"publishTaskId":")" + publish_task + "\""))));
  for (std::size_t i = 1; i < assets.size(); ++i)
    ids.push_back(single_id(run->call("asset_transfer", transfer_args(assets[i]))));
  ASSERT_TRUE(eventually(
      [&] { return status(ids[0]) == "TRANSFERRING" && status(ids[1]) == "TRANSFERRING"; }));
  EXPECT_EQ(status(ids[2]), "WAITING");
  // The status alone does not prove that bytes are flowing. A partial file with content does, so
  // the kill really falls in the middle of a push.
  ASSERT_TRUE(eventually([&] {
    const auto info = phone->files().stat("/sdcard/DCIM/Kavro/" + ids[0] + ".mp4.part");
    return info && info->size > 0;
  }));
  // The pids have to be collected before the kill: afterwards the children have another parent and
  // children_running() would no longer find them.
  std::vector<pid_t> pushes;
  ASSERT_TRUE(eventually([&] {
    pushes = children_running(run->pid(), "push");
    return pushes.size() == 2;
  })) << pushes.size()
      << " adb pushes";

  run->kill_now();
  for (const pid_t push : pushes)
    EXPECT_TRUE(eventually([&] { return process_ended(push); })) << "adb push " << push;

  // The new process starts before the assignment destroys the old object, whose destructor then
  // only closes the streams, since kill_now() cleared pid_.
  run = start_run();
  // The first database use of the new run finds what the old one left open.
  EXPECT_EQ(run->call("asset_transfers", R"({"offset":0,"limit":10})").rfind("ok ", 0), 0u);
  for (const auto& id : ids) {
    EXPECT_EQ(status(id), "INTERRUPTED") << id;
    // The status is kept both in a column and in the JSON document, and the two must agree after
    // the interruption.
    EXPECT_EQ(stored_document("transfer_tasks", id)["status"], "INTERRUPTED") << id;
    EXPECT_EQ(run->call("asset_transfer_cancel", R"({"id":")" + id + "\"}"),
              "error " + testing::json_text(kTransferAlreadyEnded));
  }
  EXPECT_EQ(column("publish_tasks", "status", publish_task), "INTERRUPTED");
  EXPECT_EQ(stored_document("publish_tasks", publish_task)["status"], "INTERRUPTED");
  // Whatever lies on the phone under a final name is whole; only partial files may be cut short.
  auto landed = phone->files().list("/sdcard/DCIM/Kavro");
  ASSERT_TRUE(landed) << landed.error().message;
  for (const auto& [name, info] : *landed) {
    if (!name.ends_with(".part")) {
      EXPECT_EQ(crypto::sha256_hex(phone->files().read("/sdcard/DCIM/Kavro/" + name).value()),
                crypto::sha256_hex(content))
          << name;
    }
  }

  phone->set_sync_rate(0);
  const std::string again = single_id(run->call("asset_transfer", transfer_args(assets[0])));
  EXPECT_NE(again, ids[0]) << "an interrupted task is not reused";
  ASSERT_TRUE(eventually([&] { return status(again) == "SUCCESS"; }))
      << stored_text("transfer_tasks", again);
  // The file now stands under its final name, built from the new task's id and without the .part
  // ending, so the earlier partial file cannot pass for it.
  const auto sent = phone->files().read("/sdcard/DCIM/Kavro/" + again + ".mp4");
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(crypto::sha256_hex(*sent), crypto::sha256_hex(content));
  EXPECT_EQ(run->finish(), 0);
}

} // namespace
} // namespace kavro::publish
