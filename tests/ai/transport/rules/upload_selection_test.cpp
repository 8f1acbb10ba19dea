/*
 * Follows a chosen file from the desktop dialog to the bytes of a multipart body. A selection
 * checks each path and stores an authorisation in the UploadRegistry, giving back a token; a form
 * later maps placeholders such as FILE_1 to tokens, and the registry decides whether each file may
 * still be sent. The fixture supplies a manual clock, so lifetimes are exact, and real files in a
 * temporary folder, so links, inodes and times behave as they do on disk. The last test runs the
 * same selection through the registered command.
 */
#include "ai/transport/multipart_form.hpp"
#include "ai/transport/upload_registry.hpp"
#include "core/json/reader.hpp"
#include "core/uuid.hpp"
#include "tests/core/async/support.hpp"
#include "tests/support/fake_app_handle.hpp"
#include "tests/support/invoke_command.hpp"
#include "tests/support/temp_folder.hpp"

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavro::ai {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Owns what a selection needs and offers one helper for each stage: file() makes the input,
// select() or token_for() authorises it, and pull_form() or form_error() sends it. The clock and
// registry are shared by all steps of a test, so authorisations pile up until the test advances
// the time and selects again.
class AiUploadSelection : public async::testing::AsyncTest {
protected:
  AiUploadSelection() {
    // The registry has already been built when this body runs, so the prefixes count only if it
    // reads the policy at the time of use and not from a copy made at construction.
    policy.protected_prefixes = {(temp.path() / "guarded").string()};
    stdfs::create_directories(temp.path() / "guarded");
  }

  std::string file(const std::string& name, std::string_view bytes = "data") {
    const stdfs::path path = temp.path() / name;
    stdfs::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are on file before the
    // path is handed out. An existing file of that name is overwritten.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  // A file of that many bytes that takes no room (a hole).
  std::string sized_file(const std::string& name, std::uint64_t size) {
    // truncate() does not create files, so an empty one is made first and then stretched.
    const std::string path = file(name, "");
    EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    return path;
  }

  Result<std::vector<UploadToken>> select(std::vector<std::string> paths) {
    std::vector<stdfs::path> chosen(paths.begin(), paths.end());
    // The answer has to be in place before the selection runs. An empty list plays the part of a
    // cancelled dialog.
    desktop.answer_files(std::move(chosen));
    return run(select_upload_files(desktop, registry));
  }

  std::string token_for(const std::string& path) {
    auto tokens = select({path});
    // A function that returns a value cannot use ASSERT, so a failure is recorded here and the
    // caller goes on with an empty token.
    EXPECT_TRUE(tokens) << (tokens ? "" : tokens.error().message);
    return tokens ? tokens->front().token : "";
  }

  std::size_t live() {
    // The count includes expired entries until a selection clears them, and it is also 0 when the
    // lock cannot be had. The lock is released on return, before the test calls the registry
    // again.
    auto entries = registry.entries().lock();
    return entries ? (*entries)->size() : 0;
  }

  // The whole body pulled as the HTTP client pulls it, every piece checked against the read
  // size; or the error text of the form or of a read.
  struct Pulled {
    std::string content_type;
    std::string body;
    std::size_t largest_piece = 0;
  };
  Result<Pulled> pull_form(std::vector<FileField> fields, json::Value tokens,
                           json::Value body = json::Value::object()) {
    const json::Value metadata = {{"uploadTokens", std::move(tokens)}};
    // The coroutine gets its data as parameters, which live in its own frame across every
    // suspension; a reference to a local could end too early. Only the registry comes by
    // reference, and the fixture outlives the run.
    return run([](std::vector<FileField> fields, json::Value metadata, json::Value body,
                  UploadRegistry& registry) -> asio::awaitable<Result<Pulled>> {
      auto form = co_await build_multipart_form(fields, metadata, body, registry);
      if (!form)
        co_return std::unexpected(std::move(form.error()));
      Pulled pulled{form->content_type, "", 0};
      while (true) {
        auto piece = co_await form->body->read();
        if (!piece)
          co_return std::unexpected(std::move(piece.error()));
        // An empty piece marks the end of the body, so a reader must never give one in the middle.
        if (piece->empty())
          co_return pulled;
        pulled.largest_piece = std::max(pulled.largest_piece, piece->size());
        pulled.body += *piece;
      }
    }(std::move(fields), metadata, std::move(body), registry));
  }

  // The word sent means that the form was built and also read to its end, so an error found only
  // while reading shows up here too.
  std::string form_error(std::vector<FileField> fields, json::Value tokens,
                         json::Value body = json::Value::object()) {
    auto pulled = pull_form(std::move(fields), std::move(tokens), std::move(body));
    return pulled ? "sent" : pulled.error().message;
  }

  // Members are built in this order and destroyed in reverse. The registry is given the clock and
  // the policy, so it has to stay below both.
  kavro::testing::TempFolder temp;
  ManualClock clock;
  shell::PathPolicySettings policy;
  UploadRegistry registry{clock, policy};
  kavro::testing::FakeDesktop desktop;
};

std::string boundary_of(const std::string& content_type) {
  const std::string prefix = "multipart/form-data; boundary=";
  return content_type.starts_with(prefix) ? content_type.substr(prefix.size()) : "";
}

TEST_F(AiUploadSelection, selection_counts_sizes_and_kinds_in_rule_order) {
  std::vector<std::string> nine;
  for (int i = 0; i < 9; ++i)
    nine.push_back(file("f" + std::to_string(i) + ".png"));
  // The number of files is checked before any of them is authorised, which is why nothing is live
  // afterwards.
  EXPECT_EQ(select(nine).error().message, kTooManyUploadFiles);
  EXPECT_EQ(live(), 0u);

  auto cancelled = select({});
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->empty());

  nine.pop_back();
  auto eight = select(nine);
  ASSERT_TRUE(eight);
  ASSERT_EQ(eight->size(), 8u);
  EXPECT_EQ((*eight)[3].name, "f3.png");
  EXPECT_EQ((*eight)[3].size, 4u);
  auto uuid = Uuid::parse((*eight)[0].token);
  ASSERT_TRUE(uuid);
  EXPECT_EQ(uuid->version(), 4);
  // Writing the parsed UUID back must give the same text, so a token is in canonical form.
  EXPECT_EQ(uuid->to_string(), (*eight)[0].token);
  EXPECT_NE((*eight)[0].token, (*eight)[1].token);
  EXPECT_EQ(live(), 8u);

  stdfs::create_directories(temp.path() / "folder");
  // The accepted sizes run from one byte to kMaxUploadBytes inclusive. A folder gets the same
  // error as a bad size, while a path that does not exist has its own.
  const struct {
    std::string path;
    std::string_view expected;
  } cases[] = {
      {sized_file("empty.bin", 0), kUploadFileRefused},
      {sized_file("max.bin", kMaxUploadBytes), ""},
      {sized_file("over.bin", kMaxUploadBytes + 1), kUploadFileRefused},
      {(temp.path() / "folder").string(), kUploadFileRefused},
      {(temp.path() / "missing.png").string(), kUploadFileMissing},
  };
  for (const auto& c : cases) {
    auto chosen = select({c.path});
    EXPECT_EQ(chosen ? "" : chosen.error().message, c.expected) << c.path;
  }
  const std::string invalid_name = file(std::string("n\xff") + ".png");
  // The dialog hands over text; the authorisation itself takes any bytes the file system has.
  auto lossy = authorize_upload_files({invalid_name}, registry);
  // The byte 0xFF cannot occur in UTF-8, so the shown name carries the replacement character
  // U+FFFD in its place.
  ASSERT_TRUE(lossy) << lossy.error().message;
  EXPECT_EQ(lossy->front().name, "n\xef\xbf\xbd.png");
}

TEST_F(AiUploadSelection, live_authorisations_gate_new_selections_until_they_expire) {
  std::vector<std::string> eight;
  for (int i = 0; i < 8; ++i)
    eight.push_back(file("g" + std::to_string(i) + ".jpg"));
  // Choosing the same files again adds new entries instead of renewing old ones: 16 rounds of 8
  // give 128.
  for (int round = 0; round < 16; ++round)
    ASSERT_TRUE(select(eight));
  ASSERT_EQ(live(), 128u);
  // The gate compares the count before the new files are added. At 128 a selection still passes
  // and brings the total to 136; above 128 the next one is refused.
  ASSERT_TRUE(select(eight));
  EXPECT_EQ(live(), 136u);
  // Even a cancelled dialog is refused while too many are live.
  EXPECT_EQ(select({}).error().message, kTooManyAuthorizations);

  // All entries were made at the same clock time, so they expire together. One second short of the
  // lifetime they still count; at exactly the lifetime they are gone, and the selection that
  // notices this removes them.
  clock.advance(kAuthorizationLifetime - 1s);
  EXPECT_EQ(select({}).error().message, kTooManyAuthorizations);
  clock.advance(1s);
  EXPECT_TRUE(select({}));
  EXPECT_EQ(live(), 0u);

  for (int round = 0; round < 16; ++round)
    ASSERT_TRUE(select(eight));
  // One file on top of 128 gives 129, the smallest count that closes the gate.
  ASSERT_TRUE(select({eight[0]}));
  ASSERT_EQ(live(), 129u);
  EXPECT_EQ(select({eight[0]}).error().message, kTooManyAuthorizations);
}

TEST_F(AiUploadSelection, a_refused_file_keeps_the_ones_before_it_authorised) {
  const std::string a = file("a.png");
  const std::string b = file("b.png");
  // Files are authorised one by one with no rollback: the first two stay live although the caller
  // gets only the error and never sees their tokens.
  EXPECT_EQ(select({a, b, sized_file("c.png", 0)}).error().message, kUploadFileRefused);
  EXPECT_EQ(live(), 2u);
}

TEST_F(AiUploadSelection, protected_folders_are_refused_as_chosen_and_as_resolved) {
  const std::string inside = file("guarded/x.png");
  stdfs::create_directories(temp.path() / "other");
  stdfs::create_symlink(inside, temp.path() / "other/link.png");
  // The rule holds for the path as written and for the place it leads to, through a link or
  // through dot-dot. The missing file shows that protection is decided before existence, so the
  // answer does not reveal what the folder holds.
  for (const std::string& chosen : {inside, (temp.path() / "other/link.png").string(),
                                    (temp.path() / "other/../guarded/x.png").string(),
                                    (temp.path() / "guarded/missing.png").string()}) {
    auto refused = select({chosen});
    EXPECT_EQ(refused ? "" : refused.error().message, kProtectedUploadPath) << chosen;
  }
  EXPECT_EQ(live(), 0u);
  // A link to an ordinary file is authorised under the file's own name.
  const std::string target = file("real.webp");
  stdfs::create_symlink(target, temp.path() / "other/alias.bin");
  auto linked = select({(temp.path() / "other/alias.bin").string()});
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->front().name, "real.webp");
}

TEST_F(AiUploadSelection, a_token_serves_until_its_lifetime_ends) {
  const std::string token = token_for(file("t.png"));
  const std::vector<FileField> one = {{"image", "FILE_1"}};
  const json::Value tokens = {{"FILE_1", token}};
  // A token is not used up by sending: it serves one form here and then two fields of another, and
  // it ends only with its lifetime.
  clock.advance(kAuthorizationLifetime - 1s);
  EXPECT_EQ(form_error(one, tokens), "sent");
  EXPECT_EQ(form_error({{"a", "FILE_1"}, {"b", "FILE_2"}}, {{"FILE_1", token}, {"FILE_2", token}}),
            "sent");
  clock.advance(1s);
  EXPECT_EQ(form_error(one, tokens), kUploadExpired);
  // A token that was never issued gives the same answer as an expired one. A placeholder without a
  // string token is a different error, as is a token map that is no object.
  EXPECT_EQ(form_error(one, {{"FILE_1", Uuid::new_v4().to_string()}}), kUploadExpired);
  EXPECT_EQ(form_error(one, {{"FILE_2", token}}), kUploadNotChosen);
  EXPECT_EQ(form_error(one, {{"FILE_1", 7}}), kUploadNotChosen);
  EXPECT_EQ(form_error(one, "tokens"), kUploadNotChosen);
}

void set_modified(const std::string& path, std::time_t seconds) {
  // Both the access and the modification time are set, with zero nanoseconds, so that two files
  // can be given identical times. A link would be changed itself and not its target.
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST_F(AiUploadSelection, a_file_changed_after_selection_is_not_sent) {
  const struct {
    std::string name;
    // Two of the changes capture the fixture and the others capture nothing, so the table needs
    // one common type for them.
    std::function<void(const std::string&)> change;
    std::string_view expected;
  } cases[] = {
      {"untouched", [](const std::string&) {}, "sent"},
      {"touch", [](const std::string& p) { set_modified(p, 2000000000); }, kUploadChanged},
      {"resize",
       [](const std::string& p) {
         std::ofstream(p, std::ios::binary | std::ios::app) << "!";
         set_modified(p, 1700000000);
       },
       kUploadChanged},
      {"delete", [](const std::string& p) { stdfs::remove(p); }, kUploadUnavailable},
      {"another inode",
       [this](const std::string& p) {
         // The twin is made while the original still exists, so the two cannot share an inode
         // number; the rename then puts it in place in one step.
         const std::string twin = file("twin.png", "data");
         set_modified(twin, 1700000000);
         stdfs::rename(twin, p);
       },
       kUploadChanged},
      {"link swap",
       [this](const std::string& p) {
         const std::string twin = file("link-target.png", "data");
         set_modified(twin, 1700000000);
         stdfs::create_symlink(twin, p + ".new");
         // Renaming moves the link itself, so the path that was a regular file when chosen is now
         // a link to another file.
         stdfs::rename(p + ".new", p);
       },
       kUploadChanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = file("changing.png", "data");
    set_modified(path, 1700000000);
    const std::string token = token_for(path);
    c.change(path);
    EXPECT_EQ(form_error({{"f", "FILE_3"}}, {{"FILE_3", token}}), c.expected);
    // Clears the path for the next case. It removes a link without its target, and it does no harm
    // when the case has already deleted the file.
    stdfs::remove(path);
  }
}

TEST_F(AiUploadSelection, form_rules_in_order) {
  const std::string token = token_for(file("r.png"));
  const json::Value tokens = {{"FILE_1", token}};
  // One more than the eight files allowed, all pointing at the same valid token, so only the count
  // can be at fault.
  std::vector<FileField> nine(9, FileField{"f", "FILE_1"});
  json::Value thirty_two = json::Value::object();
  for (int i = 0; i < 32; ++i)
    thirty_two["m" + std::to_string(i)] = i;
  json::Value thirty_three = thirty_two;
  thirty_three["z"] = 1;
  const struct {
    std::vector<FileField> fields;
    json::Value body;
    std::string_view expected;
  } cases[] = {
      {{}, json::Value::object(), kFormFileCountInvalid},
      {nine, json::Value::object(), kFormFileCountInvalid},
      {{{"f", "FILE_1"}}, thirty_two, "sent"},
      {{{"f", "FILE_1"}}, thirty_three, kFormTooManyTextParts},
      {{{"f", "FILE_1"}}, {{"bad-name", 1}}, kFormTextPartInvalid},
      {{{"f", "FILE_1"}}, {{std::string(81, 'n'), 1}}, kFormTextPartInvalid},
      {{{"f", "FILE_1"}}, {{std::string(80, 'n'), 1}}, "sent"},
      {{{"f", "FILE_1"}, {"g-h", "FILE_1"}}, json::Value::object(), file_field_invalid},
      {{{"f", "FILE_9"}}, json::Value::object(), file_field_invalid},
      {{{"f", "FILE_1"}}, json::Value::array({1, 2}), "sent"},
      {{{"f", "FILE_1"}}, nullptr, "sent"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(form_error(c.fields, tokens, c.body), c.expected) << c.body.dump();
}

TEST_F(AiUploadSelection, part_names_and_types_follow_the_file_name) {
  const struct {
    const char* path;
    const char* name;
    std::string_view type;
  } cases[] = {
      {"/d/my photo (1).JPG", "my_photo__1_.JPG", "image/jpeg"},
      {"/d/clip.MOV", "clip.MOV", "application/octet-stream"},
      {"/d/\xe7\x85\xa7\xe7\x89\x87.png", "__.png", "image/png"},
      {"/d/a.jpeg", "a.jpeg", "image/jpeg"},
      {"/d/a.webp", "a.webp", "image/webp"},
      {"/d/v-1.mp4", "v-1.mp4", "video/mp4"},
      {"/d/s.Wav", "s.Wav", "audio/wav"},
      {"/d/s.mp3", "s.mp3", "audio/mpeg"},
      {"/d/noext", "noext", "application/octet-stream"},
      {"/", "upload.bin", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(part_file_name(c.path), c.name) << c.path;
    EXPECT_EQ(part_content_type(c.path), c.type) << c.path;
  }
}

TEST_F(AiUploadSelection, the_body_streams_text_parts_then_files_in_bounded_reads) {
  std::string big(200000, '\0');
  // Since 7 and 256 share no factor, every 256 steps produce all byte values, including NUL, CR
  // and LF, so any change to the binary content would show.
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 7);
  const std::string a = token_for(file("big.mp4", big));
  const std::string b = token_for(file("my photo (1).JPG", "jpeg!"));
  auto pulled =
      pull_form({{"video", "FILE_2"}, {"image", "FILE_5"}}, {{"FILE_2", a}, {"FILE_5", b}},
                {{"b", 2}, {"a", "x"}, {"c", {{"k", {1, "two"}}}}});
  ASSERT_TRUE(pulled) << pulled.error().message;
  const std::string boundary = boundary_of(pulled->content_type);
  // The boundary is the five letters of Kavro followed by 32 further characters.
  ASSERT_EQ(boundary.size(), 37u);
  EXPECT_TRUE(boundary.starts_with("Kavro"));
  const std::string dash = "--" + boundary + "\r\n";
  // Text parts come sorted by name, although b was given before a. A string goes in without
  // quotes, while a number or an object goes in as compact JSON. The files follow, and the last
  // boundary ends in two dashes.
  const std::string expected =
      dash + "Content-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n" + dash +
      "Content-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n" + dash +
      "Content-Disposition: form-data; name=\"c\"\r\n\r\n{\"k\":[1,\"two\"]}\r\n" + dash +
      "Content-Disposition: form-data; name=\"video\"; filename=\"big.mp4\"\r\n"
      "Content-Type: video/mp4\r\n\r\n" +
      big + "\r\n" + dash +
      "Content-Disposition: form-data; name=\"image\"; filename=\"my_photo__1_.JPG\"\r\n"
      "Content-Type: image/jpeg\r\n\r\njpeg!\r\n--" +
      boundary + "--\r\n";
  EXPECT_EQ(pulled->body, expected);
  EXPECT_LE(pulled->largest_piece, kUploadReadBytes);
  // Sending the same file again must still draw a new boundary.
  auto again = pull_form({{"video", "FILE_2"}}, {{"FILE_2", a}});
  ASSERT_TRUE(again);
  EXPECT_NE(boundary_of(again->content_type), boundary);
}

TEST_F(AiUploadSelection, a_poisoned_registry_refuses_selections_and_forms) {
  // The token has to be taken first, since no selection succeeds once the registry is poisoned.
  const std::string token = token_for(file("p.png"));
  try {
    // The exception destroys this guard while it holds the lock, and that poisons the registry;
    // leaving a scope normally, as live() does, keeps it usable.
    auto held = registry.entries().lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(select({file("q.png")}).error().message, kUploadStateUnavailable);
  EXPECT_EQ(form_error({{"f", "FILE_1"}}, {{"FILE_1", token}}), kUploadStateUnavailable);
}

TEST_F(AiUploadSelection, the_command_answers_tokens_and_passes_dialog_errors_on) {
  shell::CommandRegistry commands;
  ASSERT_TRUE(register_upload_commands(commands, registry));
  // The command uses the desktop of this app handle and not the fixture's own, so the answers are
  // set on it.
  kavro::testing::FakeAppHandle app;
  app.fake_desktop().answer_files(std::vector<stdfs::path>{file("c1.png", "12345")});
  auto reply =
      kavro::testing::invoke_command(commands, app, runtime, "ai_select_upload_files", "{}");
  ASSERT_TRUE(reply.ok) << reply.json;
  const auto tokens = json::parse(reply.json);
  ASSERT_TRUE(tokens);
  ASSERT_EQ(tokens->size(), 1u);
  // The reply is compared as text, so the order of token, name and size is pinned along with the
  // values. The token is random and has to be read back from the reply.
  EXPECT_EQ(reply.json, R"([{"token":")" + (*tokens)[0]["token"].get<std::string>() +
                            R"(","name":"c1.png","size":5}])");
  // The dialog's own message must reach the caller word for word, with nothing added around it.
  app.fake_desktop().answer_files(fail(std::string("文件选择失败")));
  reply = kavro::testing::invoke_command(commands, app, runtime, "ai_select_upload_files", "{}");
  EXPECT_EQ(reply, shell::Reply::failure("文件选择失败"));
}

} // namespace
} // namespace kavro::ai
