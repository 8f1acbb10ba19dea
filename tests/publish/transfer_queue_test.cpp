// The transfer queue and the transfer job against a scripted adb: the short commands are
// recorded and answered by the test, the push is a real child that prints progress on both of
// its streams and copies the descriptor it was handed.
#include "assets/db/asset_database.hpp"
#include "core/crypto.hpp"
#include "publish/detail/transfer_job.hpp"
#include "publish/detail/transfer_queue.hpp"
#include "publish/detail/transfer_records.hpp"
#include "tests/publish/publish_fixture.hpp"
#include "tests/support/waiting.hpp"

#include <cerrno>
#include <gtest/gtest.h>
#include <set>
#include <signal.h>
#include <sqlite3.h>
#include <stdexcept>

namespace kavro::publish {
namespace {

using assets::testing::eventually;
using testing::json_text;
using testing::sample_asset;

// Prints 10% then 11% in one chunk on stdout and 100% on stderr, copies what it was asked to
// push beside the marker file, and exits with the code in the file "exit" (0 without one).
constexpr std::string_view kPushScript = R"sh(dir="$0"
if [ -e "$dir/touch" ]; then echo more >> "$(cat "$dir/touch")"; fi
if [ -e "$dir/stall" ]; then echo $$ > "$dir/pid.part"; mv "$dir/pid.part" "$dir/pid"; exec sleep 600; fi
printf '[ 10%%] a\r[ 11%%] b'
printf '[100%%] c\n' >&2
cat "$4" > "$dir/pushed"
printf '%s\n' "$4" "$5" > "$dir/argv"
if [ -e "$dir/exit" ]; then exit "$(cat "$dir/exit")"; fi
exit 0
)sh";

// Runs whole asset transfers through the publish center while adb is played by the test: short
// commands go to a function that records them and succeeds, refuses or throws by prefix, and the
// push is a shell child running kPushScript. A test puts control files into script_dir and
// prefixes into `failing` or `throwing` before it asks for a transfer, since the child looks for
// its files as it starts. It then waits for the transfer to end and compares the stored row, the
// events sent and the recorded commands. The mutex guards the command and prefix lists, which jobs
// and test share.
class TransferQueueTest : public testing::PublishFixture {
protected:
  // The time limit is copied into the settings here, so a test that wants another one must set
  // push_time_limit before this runs.
  void configure_center(PublishCenterSettings& settings) override {
    settings.push_time_limit = push_time_limit;
    script_dir = temp / "push";
    std::filesystem::create_directories(script_dir);
    // An adb path is all that is needed here, because both replacements below ignore the path or
    // client they are given.
    settings.adb.adb_path = []() -> Result<std::filesystem::path> { return "/bin/sh"; };
    // With `sh -c script dir`, the word after the script becomes $0, which is how the script finds
    // script_dir. The arguments the job appends are therefore $1 onwards, and the script's $4 is
    // the file to push.
    settings.adb.push_command =
        [this](std::filesystem::path,
               std::string) -> boost::asio::awaitable<Result<process::Command>> {
      co_return process::Command{.program = "/bin/sh",
                                 .args = {"-c", std::string(kPushScript), script_dir.string()}};
    };
    // Serial and arguments are taken by value, so they live in the coroutine frame and not in the
    // caller's temporaries.
    settings.adb.run = [this](adb::AdbClient, std::string serial, std::vector<std::string> args)
        -> boost::asio::awaitable<adb::AdbResult<std::string>> {
      // The words are joined with single spaces and no added quoting: serial-1 with {shell, mkdir}
      // reads "serial-1 shell mkdir". Quotes seen in an expected command were thus written by the
      // job itself.
      std::string line = serial;
      for (const auto& arg : args)
        line += " " + arg;
      bool refused = false;
      bool broken = false;
      {
        std::lock_guard lock(mutex);
        // A command is recorded before its answer is chosen, so refused and throwing commands show
        // up in the list as well.
        commands.push_back(line);
        // Prefixes are matched against the joined line, so they have to start with the serial.
        for (const auto& prefix : failing)
          refused = refused || line.starts_with(prefix);
        for (const auto& prefix : throwing)
          broken = broken || line.starts_with(prefix);
      }
      // Throwing wins over refusing when a line matches both lists.
      if (broken)
        throw std::runtime_error("adb runner broke");
      if (refused)
        co_return adb::fail(adb::AdbError::failed("refused"));
      co_return std::string();
    };
  }

  // Jobs call back into this object's recorder, so the registry must be empty before the base
  // fixture and these members go away.
  void TearDown() override {
    EXPECT_TRUE(eventually([&] { return center->jobs().size() == Result<std::size_t>(0); }))
        << "a transfer job did not end";
    PublishFixture::TearDown();
  }

  // An asset whose file holds `content`, with its true digest.
  shell::Reply transfer(const std::vector<std::string>& assets,
                        const std::vector<std::string>& device_ids, std::string extra = {}) {
    // `extra` is pasted in raw ahead of the closing brace, so it must begin with a comma, as in
    // ,"publishTaskId":"...".
    return invoke("asset_transfer", R"({"assetIds":)" + json::write_compact(json::Value(assets)) +
                                        R"(,"deviceIds":)" +
                                        json::write_compact(json::Value(device_ids)) + extra + "}");
  }
  // A reply that does not parse gives an empty list. Callers take the first id with at(0), which
  // then throws and fails the test instead of reading past the end.
  std::vector<std::string> ids(const shell::Reply& reply) {
    EXPECT_TRUE(reply.ok) << reply.json;
    auto parsed = json::parse(reply.json);
    return parsed ? parsed->get<std::vector<std::string>>() : std::vector<std::string>{};
  }
  // Returns a copy made under the lock, so a test can walk the list while a job is still adding to
  // it.
  std::vector<std::string> recorded() {
    std::lock_guard lock(mutex);
    return commands;
  }

  std::chrono::milliseconds push_time_limit = kavro::testing::kGenerousLimit;
  std::filesystem::path script_dir;
  std::mutex mutex;
  std::vector<std::string> commands;
  // Commands starting with one of these are answered with an adb failure. Change it only under the
  // mutex.
  std::vector<std::string> failing;
  // Commands starting with one of these throw out of the runner instead of answering.
  std::vector<std::string> throwing;
};

TEST_F(TransferQueueTest, progress_parsing_and_remote_extensions) {
  struct Progress {
    std::string_view text;
    std::optional<std::uint32_t> percent;
  };
  // A chunk can hold several progress marks and the latest counts: "[ 10%] a\r[ 11%] b" gives 11.
  // Values above 100 give nothing, and so does 99999999999, which does not even fit the 32-bit
  // result. A space between number and sign is accepted.
  for (const Progress& c : std::vector<Progress>{{"[ 45%] /sdcard/x", 45},
                                                 {"100%", 100},
                                                 {"101%", std::nullopt},
                                                 {"99999999999%", std::nullopt},
                                                 {"50 % done", 50},
                                                 {"[ 10%] a\r[ 11%] b", 11},
                                                 {"no sign", std::nullopt},
                                                 {"% first", std::nullopt},
                                                 {"7%x 8", 7}}) {
    EXPECT_EQ(parse_push_progress(c.text), c.percent) << c.text;
  }
  // The text after the last dot is used with its case kept. A name without a dot, or with just a
  // leading one, falls back to "bin", while a trailing dot gives an empty extension. The byte \xff
  // is not valid UTF-8, and that name gets "bin" too.
  for (auto [name, extension] :
       std::vector<std::pair<std::string, std::string>>{{"/m/clip.MP4", "MP4"},
                                                        {"/m/noext", "bin"},
                                                        {"/m/dot.", ""},
                                                        {"/m/.hidden", "bin"},
                                                        {"/m/a.tar.gz", "gz"},
                                                        {"/m/bad\xff.mp4", "bin"}}) {
    EXPECT_EQ(remote_extension(name), extension) << name;
  }
}

// Follows one transfer through all its steps: folder, push to a ".part" name, rename, media scan.
// The content has a known length, so the stored byte count can be checked against it.
TEST_F(TransferQueueTest, a_push_reads_progress_from_both_streams_and_ends_in_success) {
  devices.put("phone", "serial-1");
  const std::string content = "the whole file";
  const std::string id = ids(transfer({transferable_asset(content)}, {"phone"})).at(0);
  ASSERT_TRUE(eventually([&] { return transfer_ended(id); }));
  const json::Value stored = stored_document("transfer_tasks", id);
  const std::string final_path = "/sdcard/DCIM/Kavro/" + id + ".MP4";
  EXPECT_EQ(stored["status"], "SUCCESS") << stored.dump();
  EXPECT_EQ(stored["remotePath"], final_path);
  EXPECT_EQ(stored["progress"], 100);
  EXPECT_EQ(stored["bytes"], content.size());
  EXPECT_EQ(kavro::testing::read_file(script_dir / "pushed"), content)
      << "adb read the verified descriptor";
  // The compared prefix is 14 characters long. The script's `cat` opens this path itself, and
  // /proc/self then means the `cat` process, so the descriptor has to be inherited through the
  // shell for the copy to work.
  EXPECT_EQ(kavro::testing::read_file(script_dir / "argv").substr(0, 14), "/proc/self/fd/");
  // The full list is compared, which fixes the order and also shows that a successful transfer
  // sends no rm. The file gets its final name after the push has ended, so a partial copy is never
  // found under it.
  EXPECT_EQ(recorded(), (std::vector<std::string>{
                            "serial-1 shell mkdir -p /sdcard/DCIM/Kavro",
                            "serial-1 shell mv -- '" + final_path + ".part' '" + final_path + "'",
                            "serial-1 shell am broadcast -a "
                            "android.intent.action.MEDIA_SCANNER_SCAN_FILE -d 'file://" +
                                final_path + "'"}));

  const auto events = events_of(id);
  // At least three events: the start, one or more progress reports, and the end.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["status"], "TRANSFERRING");
  EXPECT_EQ(events.back(), stored);
  std::set<std::uint64_t> percents;
  // The first and last events were checked above, so the loop covers what lies between them.
  // Writing i + 1 < size avoids subtracting from an unsigned size.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["status"], "TRANSFERRING");
    percents.insert(events[i]["progress"].get<std::uint64_t>());
  }
  // Stdout brings 10 and 11 in one chunk, which reports 11; stderr brings 100, which is held at 99
  // because 100 belongs to SUCCESS. The two streams may be read in either order, hence a set.
  EXPECT_EQ(percents, (std::set<std::uint64_t>{11, 99})) << "the last of a chunk, capped at 99";
  EXPECT_EQ(invoke("asset_transfer_cancel", R"({"id":")" + id + "\"}"),
            error(kTransferAlreadyEnded));
}

// One step fails per round. Until the push has started there is nothing on the phone to remove, so
// a refused mkdir ends without an rm, while a failed push or rename must be followed by one.
TEST_F(TransferQueueTest, failures_of_the_push_steps_fail_the_transfer_and_clean_up_once_started) {
  devices.put("phone", "serial-1");
  struct Case {
    std::string failing_prefix;
    bool exit_1;
    std::string_view error;
    bool cleaned_up;
  };
  const std::vector<Case> cases = {
      {"serial-1 shell mkdir", false, kPhoneFolderNotWritable, false},
      {"", true, kPushFailed, true},
      {"serial-1 shell mv", false, kFinalNameFailed, true},
      {"serial-1 shell am", false, "", false}, // the scanner never fails a transfer
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mutex);
      commands.clear();
      // An empty prefix would match every line, since starts_with("") is true. "never" matches
      // none, because the lines begin with the serial.
      failing = {c.failing_prefix.empty() ? "never" : c.failing_prefix};
    }
    // The file left by the previous round would make this round's push fail too, and the mv case
    // would never reach its rename.
    std::filesystem::remove(script_dir / "exit");
    if (c.exit_1)
      kavro::testing::write_file(script_dir / "exit", "1");
    const std::string id = ids(transfer({transferable_asset("x")}, {"phone"})).at(0);
    ASSERT_TRUE(eventually([&] { return transfer_ended(id); }));
    const json::Value stored = stored_document("transfer_tasks", id);
    EXPECT_EQ(stored["status"], c.error.empty() ? "SUCCESS" : "FAILED") << c.failing_prefix;
    EXPECT_EQ(stored["error"], c.error.empty() ? json::Value(nullptr) : json::Value(c.error));
    // Read right after the row has ended, so the clean-up must be issued before the end is stored.
    // In the mkdir case the last command is the refused mkdir, and in the scanner case the
    // broadcast.
    const auto last = recorded().back();
    EXPECT_EQ(last.starts_with("serial-1 shell rm -f -- '/sdcard/DCIM/Kavro/" + id), c.cleaned_up)
        << last;
  }
}

// A step that throws instead of answering still ends the transfer and its publish task, and the
// job leaves the registry (the fixture's tear-down waits for that).
TEST_F(TransferQueueTest, a_push_step_that_throws_fails_the_transfer_with_its_text) {
  devices.put("phone", "serial-1");
  const std::string campaign = make_campaign();
  struct Case {
    std::string throwing_prefix;
    bool cleaned_up;
  };
  // One throw before the push and one after it, to show that an exception follows the same
  // clean-up rule as a refusal.
  const Case cases[] = {
      {"serial-1 shell mkdir", false},
      {"serial-1 shell mv", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.throwing_prefix);
    {
      std::lock_guard lock(mutex);
      commands.clear();
      throwing = {c.throwing_prefix};
    }
    const std::string asset = transferable_asset("x");
    const std::string task = make_task(campaign, asset, "phone");
    // The publish task goes along with the request, so the failure has a linked task to carry over
    // to.
    const std::string id =
        ids(transfer({asset}, {"phone"}, R"(,"publishTaskId":")" + task + "\"")).at(0);
    ASSERT_TRUE(eventually([&] { return transfer_ended(id); }));
    const json::Value stored = stored_document("transfer_tasks", id);
    EXPECT_EQ(stored["status"], "FAILED");
    // The stored error is the what() text of the exception.
    EXPECT_EQ(stored["error"], "adb runner broke");
    EXPECT_EQ(column("publish_tasks", "status", task), "FAILED");
    // The row ends before the job is necessarily out of the registry, so this needs a wait of its
    // own. It also keeps the finished job from overlapping with the next round.
    EXPECT_TRUE(eventually([&] { return center->jobs().size() == Result<std::size_t>(0); }));
    const auto last = recorded().back();
    EXPECT_EQ(last.starts_with("serial-1 shell rm -f -- '/sdcard/DCIM/Kavro/" + id), c.cleaned_up)
        << last;
  }
}

TEST_F(TransferQueueTest, checks_before_the_push_fail_without_touching_the_phone) {
  devices.put("phone", "serial-1");
  auto changed = sample_asset("changed.txt");
  changed.original_path = write_media("changed.txt", "now different").string();
  insert(changed); // its stored digest is that of other content
  const std::string changed_id = ids(transfer({changed.id}, {"phone"})).at(0);
  ASSERT_TRUE(eventually([&] { return transfer_ended(changed_id); }));
  EXPECT_EQ(stored_document("transfer_tasks", changed_id)["error"], kAssetContentChanged);
  for (const auto& event : events_of(changed_id))
    EXPECT_NE(event["status"], "TRANSFERRING") << "a changed file never starts";

  // The phone's serial changes while the job waits for its permit.
  auto hold = center->permits().try_acquire(kTransferPermits);
  ASSERT_TRUE(hold);
  const std::string moved = ids(transfer({transferable_asset("y")}, {"phone"})).at(0);
  // The new serial must be in place before the permits are released; otherwise the job could still
  // read serial-1 and go ahead.
  devices.put("phone", "serial-2");
  hold->release();
  ASSERT_TRUE(eventually([&] { return transfer_ended(moved); }));
  EXPECT_EQ(stored_document("transfer_tasks", moved)["error"], kDeviceChanged);
  // Covers both transfers of this test, as the list is not cleared between them.
  EXPECT_TRUE(recorded().empty()) << "no folder made, nothing to clean up";
}

// The stalled child stays in its sleep until it is killed, so the cancel is sure to arrive in the
// middle of a push.
TEST_F(TransferQueueTest, a_cancel_during_the_push_kills_it_and_removes_the_partial_file) {
  devices.put("phone", "serial-1");
  // The script tests just for the file's existence, so it can be empty.
  kavro::testing::write_file(script_dir / "stall", "");
  const std::string id = ids(transfer({transferable_asset("slow")}, {"phone"})).at(0);
  // The script writes pid.part and renames it, so once "pid" exists it is complete. `exec` keeps
  // the shell's process id for the sleep, so the number read here is that of the process the
  // cancel has to kill.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(script_dir / "pid"); }));
  const auto pid = static_cast<pid_t>(std::stol(kavro::testing::read_file(script_dir / "pid")));
  EXPECT_EQ(column("transfer_tasks", "status", id), "TRANSFERRING");
  // The cancel is answered at once; the end of the transfer follows later and is waited for.
  EXPECT_EQ(invoke("asset_transfer_cancel", R"({"id":")" + id + "\"}"),
            shell::Reply::success("null"));
  ASSERT_TRUE(eventually([&] { return transfer_ended(id); }));
  EXPECT_EQ(column("transfer_tasks", "status", id), "CANCELLED");
  EXPECT_EQ(recorded().back(), "serial-1 shell rm -f -- '/sdcard/DCIM/Kavro/" + id + ".MP4.part'");
  // Signal 0 sends nothing and just asks whether the process exists. A killed child that has not
  // been reaped still exists, so ESRCH also proves that it was reaped.
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }))
      << "the push process outlived its cancel";
  EXPECT_EQ(events_of(id).back()["status"], "CANCELLED");
}

// The program ends during the push: the job neither starts a clean-up on the phone nor stores an
// outcome; the row stays TRANSFERRING for the next start to mark interrupted.
TEST_F(TransferQueueTest, a_push_the_runtime_stops_starts_nothing_more_and_stays_transferring) {
  devices.put("phone", "serial-1");
  kavro::testing::write_file(script_dir / "stall", "");
  const std::string id = ids(transfer({transferable_asset("slow")}, {"phone"})).at(0);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(script_dir / "pid"); }));
  // Taken while the push hangs, so the comparison after the shutdown shows any command added by
  // stopping, an rm included.
  const auto before = recorded();
  EXPECT_TRUE(runtime.shutdown());
  EXPECT_EQ(recorded(), before) << "an adb command was started after the runtime stopped";
  EXPECT_EQ(column("transfer_tasks", "status", id), "TRANSFERRING");
  // Shutdown has to leave the registry empty by the time it returns, so no waiting is done here.
  EXPECT_EQ(center->jobs().size(), Result<std::size_t>(0));
}

// The digest matches when the transfer starts and no longer matches after the push, so this
// failure can come only from a second check between push and rename.
TEST_F(TransferQueueTest, a_file_changed_during_the_push_never_gets_its_final_name) {
  devices.put("phone", "serial-1");
  const std::string asset_id = transferable_asset("first content");
  // "touch" holds the path of the asset's own file, and the child appends a line to that file
  // before it prints any progress.
  kavro::testing::write_file(script_dir / "touch", (media / asset_id / "clip.MP4").string());
  const std::string id = ids(transfer({asset_id}, {"phone"})).at(0);
  ASSERT_TRUE(eventually([&] { return transfer_ended(id); }));
  EXPECT_EQ(stored_document("transfer_tasks", id)["error"], kAssetContentChanged);
  // The spaces around mv keep a path or an id that contains these letters from matching.
  for (const auto& line : recorded())
    EXPECT_EQ(line.find(" mv "), std::string::npos) << line;
  EXPECT_EQ(recorded().back(), "serial-1 shell rm -f -- '/sdcard/DCIM/Kavro/" + id + ".MP4.part'");
}

TEST_F(TransferQueueTest, the_content_check_refuses_cancelled_changed_and_refused_files) {
  const std::string content = "content";
  const auto file = write_media("checked.txt", content);
  async::StopSource stop;
  // The same token serves all the calls below. It reads as not stopped until request_stop.
  const async::StopToken flag = stop.token();
  const auto& policy = *library->settings().path_policy;
  auto verified = verify_asset_content(file.string(), crypto::sha256_hex(content), flag, policy);
  ASSERT_TRUE(verified) << verified.error().message;
  // "content" is 7 bytes. The size comes from the file status handed back with the verified file.
  EXPECT_EQ(verified->verified.st_size, 7);
  EXPECT_EQ(verify_asset_content(file.string(), crypto::sha256_hex("other"), flag, policy)
                .error()
                .message,
            kAssetContentChanged);
  // A path that is not absolute gets a message of its own, different from the one for changed
  // content.
  EXPECT_EQ(verify_asset_content("relative.txt", "", flag, policy).error().message,
            "请选择本机文件");
  // This comes last because the request stays in force. The next call repeats the arguments that
  // succeeded above, so the stop alone explains its refusal.
  stop.request_stop();
  EXPECT_EQ(verify_asset_content(file.string(), crypto::sha256_hex(content), flag, policy)
                .error()
                .message,
            kCancelledText);
}

// Each device takes all assets in turn, so {a, b, a} on {x, y} answers xa, xb, xa, ya, yb, ya. Six
// ids come back for four tasks, and the y pairs start at index 3.
TEST_F(TransferQueueTest, pairs_run_device_major_reuse_open_tasks_and_record_unstartable_ones) {
  devices.put("x", "sx");
  devices.put("y", "sy");
  const std::string a = transferable_asset("a");
  const std::string b = transferable_asset("b");
  // Held open so that the pairs stay "WAITING" while the second request comes.
  auto hold = center->permits().try_acquire(kTransferPermits);
  ASSERT_TRUE(hold);
  const auto first = ids(transfer({a, b, a}, {"x", "y"}));
  ASSERT_EQ(first.size(), 6u);
  EXPECT_EQ(first[2], first[0]) << "the same asset twice is one task";
  EXPECT_EQ(count("SELECT count(*) FROM transfer_tasks"), 4);
  for (auto [index, asset_id, device_id] : std::vector<std::tuple<int, std::string, std::string>>{
           {0, a, "x"}, {1, b, "x"}, {3, a, "y"}, {4, b, "y"}}) {
    const json::Value task = stored_document("transfer_tasks", first[index]);
    EXPECT_EQ(task["assetId"], asset_id);
    EXPECT_EQ(task["deviceId"], device_id);
    EXPECT_EQ(task["status"], "WAITING");
    // Each of these files holds a single byte.
    EXPECT_EQ(task["total"], 1);
    // count gives 0 or 1 per key, so a sum of 0 means that none of the three is there yet.
    EXPECT_EQ(task.count("updatedAt") + task.count("speed") + task.count("publishTaskIds"), 0u);
  }
  // Reuse also works across requests: the open task for b on y answers again under its old id.
  EXPECT_EQ(ids(transfer({b}, {"y"})), std::vector<std::string>{first[4]});
  EXPECT_EQ(center->jobs().size(), Result<std::size_t>(4)) << "one job per task";

  // Errors that end the command, with what was done before them kept.
  EXPECT_EQ(transfer({a}, {"x", "nobody"}), error(kDeviceNotMapped));
  // Device ids are checked even when there is no asset to send, so an unknown one is an error here
  // while a known one gives an empty list.
  EXPECT_EQ(transfer({}, {"nobody"}), error(kDeviceNotMapped));
  EXPECT_EQ(transfer({}, {"x"}), shell::Reply::success("[]"));
  EXPECT_EQ(transfer({a}, {}), shell::Reply::success("[]"));

  // A pair that cannot start is a FAILED record, answered and sent, each time anew.
  const auto failed = ids(transfer({"not-a-uuid", a}, {"x"}));
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[1], first[0]);
  const json::Value record = stored_document("transfer_tasks", failed[0]);
  EXPECT_EQ(record["status"], "FAILED");
  EXPECT_EQ(record["assetName"], "素材不可用");
  EXPECT_EQ(record["error"], "素材 ID 无效");
  EXPECT_EQ(record["speed"], 0);
  EXPECT_EQ(record["remotePath"], nullptr);
  EXPECT_EQ(record.count("bytes") + record.count("total"), 0u);
  // The failed record is sent as a single event, identical to what is stored.
  EXPECT_EQ(events_of(failed[0]), std::vector<json::Value>{record});
  // Reuse is for open tasks. A FAILED one is over, so the same bad pair gets a new id.
  EXPECT_NE(ids(transfer({"not-a-uuid"}, {"x"})).at(0), failed[0]);

  // Waiting jobs are cancelled before they run any adb command.
  for (std::size_t i : {0, 1, 3, 4})
    EXPECT_EQ(invoke("asset_transfer_cancel", R"({"id":")" + first[i] + "\"}"),
              shell::Reply::success("null"));
  // The cancels come first and the permits after them; a job let go earlier could have reached its
  // mkdir.
  hold->release();
  for (std::size_t i : {0, 1, 3, 4}) {
    ASSERT_TRUE(eventually([&] { return transfer_ended(first[i]); }));
    EXPECT_EQ(column("transfer_tasks", "status", first[i]), "CANCELLED");
    EXPECT_EQ(stored_document("transfer_tasks", first[i])["error"], "CANCELLED");
  }
  EXPECT_TRUE(recorded().empty());
  // An id that never existed is answered like a transfer that has ended.
  EXPECT_EQ(invoke("asset_transfer_cancel", R"({"id":"never"})"), error(kTransferAlreadyEnded));
}

// The limit applies to assets times devices. 10001 x 1 is refused, 100 x 2 = 200 passes, and 101 x
// 100 = 10100 is refused although neither list is long by itself.
TEST_F(TransferQueueTest, batch_limits_and_a_poisoned_map_end_the_command_before_any_work) {
  devices.put("x", "sx");
  std::vector<std::string> many(10001, "a");
  EXPECT_EQ(transfer(many, {"x"}), error(kTooManyTransfers));
  std::vector<std::string> hundred(100, "not-a-uuid");
  std::vector<std::string> devices_hundred(100, "x");
  EXPECT_EQ(transfer(hundred, {"x", "x"}).ok, true);
  EXPECT_EQ(transfer(std::vector<std::string>(101, "a"), devices_hundred),
            error(kTooManyTransfers));
  // All 200 rows come from the accepted request, which repeats one bad pair and records it anew
  // each time. The refused requests left no rows.
  EXPECT_EQ(count("SELECT count(*) FROM transfer_tasks"), 200);
  devices.poison();
  EXPECT_EQ(transfer({"a"}, {"x"}), error(kDeviceMapUnavailable));
}

// The publish task belongs to asset a on device x, so the x pair links and the y pair is refused.
TEST_F(TransferQueueTest, publish_tasks_link_and_a_refused_link_fails_only_the_new_task) {
  devices.put("x", "sx");
  devices.put("y", "sy");
  const std::string campaign = make_campaign();
  const std::string a = transferable_asset("a");
  const std::string task = make_task(campaign, a, "x");
  auto hold = center->permits().try_acquire(kTransferPermits);
  ASSERT_TRUE(hold);
  // The y pair is not the publish task's: the command ends there.
  EXPECT_EQ(transfer({a}, {"x", "y"}, R"(,"publishTaskId":")" + task + "\""),
            error(kPublishTaskMismatch));
  // The x link made before the error is kept, and the refused y pair adds none.
  EXPECT_EQ(count("SELECT count(*) FROM asset_transfer_relations"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM transfer_tasks WHERE device_id='x' AND "
                  "json_extract(data,'$.publishTaskIds[0]')=?",
                  task),
            1);
  // Its new task fails at once instead of blocking the pair until the next start, and the
  // publish task whose link was refused is left alone.
  EXPECT_EQ(count("SELECT count(*) FROM transfer_tasks WHERE device_id='y' AND status='FAILED' "
                  "AND json_extract(data,'$.error')=?",
                  std::string(kPublishTaskMismatch)),
            1);
  EXPECT_EQ(column("publish_tasks", "status", task), "DRAFT");
  // A link alone does not write transferId into the publish task; the x transfer is still waiting
  // for its permit.
  EXPECT_EQ(stored_document("publish_tasks", task).count("transferId"), 0u);

  // A pair that cannot start fails its publish task with it.
  const std::string orphan_task = make_task(campaign, "not-a-uuid", "x");
  const auto failed =
      ids(transfer({"not-a-uuid"}, {"x"}, R"(,"publishTaskId":")" + orphan_task + "\""));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(stored_document("transfer_tasks", failed[0])["publishTaskIds"],
            json::Value::array({orphan_task}));
  const json::Value failed_task = stored_document("publish_tasks", orphan_task);
  // The status is kept both in the document and in its own column, and the two have to agree.
  EXPECT_EQ(failed_task["status"], "FAILED");
  EXPECT_EQ(failed_task["transferId"], failed[0]);
  EXPECT_EQ(column("publish_tasks", "status", orphan_task), "FAILED");

  // The x transfer is still waiting. It needs a permit to finish, and TearDown waits until no job
  // is left.
  hold->release();
}

// If the old rows still counted as open, a request for the same pair would be given their ids and
// nothing would ever be pushed.
TEST_F(TransferQueueTest, work_left_open_by_an_earlier_run_reads_interrupted_and_cannot_block) {
  devices.put("phone", "serial-1");
  {
    // The database as an earlier run left it, before this run's first use of it.
    std::filesystem::create_directories(database_file().parent_path());
    // The connection lives in this block, so it is closed before the center works with the same
    // file.
    auto earlier =
        assets::sqlite::Database::open(database_file(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(earlier);
    ASSERT_TRUE(assets::apply_asset_schema(*earlier));
    ASSERT_TRUE(earlier->execute_batch(
        "INSERT INTO campaigns VALUES('c','{}');"
        "INSERT INTO publish_tasks VALUES('p','c','TRANSFERRING','{\"status\":\"TRANSFERRING\"}');"
        "INSERT INTO transfer_tasks VALUES('w','a','phone','WAITING','{\"status\":\"WAITING\"}');"
        "INSERT INTO transfer_tasks VALUES('t','a','phone','TRANSFERRING','null');"));
  }
  const std::string asset_id = transferable_asset("again");
  // There is deliberately no WHERE: both old rows are moved to the asset requested below, which
  // makes them candidates for reuse.
  sql("UPDATE transfer_tasks SET asset_id='" + asset_id + "'");
  for (const char* id : {"w", "t"}) {
    EXPECT_EQ(column("transfer_tasks", "status", id), "INTERRUPTED");
    // Row "t" was stored with the document null, so the marking must also turn that into an object
    // with a status.
    EXPECT_EQ(stored_document("transfer_tasks", id)["status"], "INTERRUPTED");
    EXPECT_EQ(invoke("asset_transfer_cancel", R"({"id":")" + std::string(id) + "\"}"),
              error(kTransferAlreadyEnded));
  }
  EXPECT_EQ(column("publish_tasks", "status", "p"), "INTERRUPTED");
  const auto renewed = ids(transfer({asset_id}, {"phone"}));
  ASSERT_EQ(renewed.size(), 1u);
  EXPECT_NE(renewed[0], "w");
  EXPECT_NE(renewed[0], "t");
  ASSERT_TRUE(eventually([&] { return transfer_ended(renewed[0]); }));
  EXPECT_EQ(column("transfer_tasks", "status", renewed[0]), "SUCCESS");
}

// Uses a push limit of 200 ms against a stalled child that would sleep for 600 seconds.
class ShortPushLimitTest : public TransferQueueTest {
protected:
  void SetUp() override {
    // This must come before the base SetUp, during which configure_center copies the value.
    push_time_limit = std::chrono::milliseconds(200);
    TransferQueueTest::SetUp();
  }
};

TEST_F(ShortPushLimitTest, a_push_past_its_time_limit_is_killed_and_cleaned_up) {
  devices.put("phone", "serial-1");
  kavro::testing::write_file(script_dir / "stall", "");
  const std::string id = ids(transfer({transferable_asset("slow")}, {"phone"})).at(0);
  ASSERT_TRUE(eventually([&] { return transfer_ended(id); }));
  // A push killed by the limit has an error of its own, apart from that of a non-zero exit or a
  // cancel.
  EXPECT_EQ(stored_document("transfer_tasks", id)["error"], kPushTimedOut);
  // On a busy machine the limit can pass before the child wrote its pid; it then never got to
  // the sleep that would outlive it.
  if (std::filesystem::exists(script_dir / "pid")) {
    const auto pid = static_cast<pid_t>(std::stol(kavro::testing::read_file(script_dir / "pid")));
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
  }
  // The push had started, so the partial file is removed after a time-out just as after a cancel.
  EXPECT_EQ(recorded().back(), "serial-1 shell rm -f -- '/sdcard/DCIM/Kavro/" + id + ".MP4.part'");
}

} // namespace
} // namespace kavro::publish
