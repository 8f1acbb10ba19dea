// Uploads from a shard viewer against the real adb server and a simulated phone: the adb argument
// lists, the statuses owed, the private folder and the bounds of a handler's transfers.
#include "adb/input_fallback.hpp"
#include "core/async/manual_time.hpp"
#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "core/clock.hpp"
#include "core/fs/write_in_place.hpp"
#include "device/album_push.hpp"
#include "device/media_names.hpp"
#include "host/channels/detail/file_channel.hpp"
#include "host/channels/detail/file_delivery.hpp"
#include "tests/core/async/support.hpp"
#include "tests/host/capture/host_context_fixture.hpp"
#include "tests/mirror/simulator/mirror_fixture.hpp"
#include "tests/support/temp_folder.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace kavro::host {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Argv = std::vector<std::string>;

constexpr const char* kDevice = "device-1";
// The fixture's manual clock stands at this second, which is why names on the phone can be
// predicted in full, such as 1700000000_notes.txt.
constexpr std::int64_t kSeconds = 1700000000;
const std::string kFolderOnPhone = "/sdcard/Download/Quon/";

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// The status as the viewer reads it, or "none" when none is owed.
std::string wire(const std::optional<ShardFileStatus>& status) {
  // Turning statuses into text lets a test compare an owed status and the absence of one with the
  // same string check, and gives readable failures.
  return status ? write_shard_file_status(*status) : "none";
}
std::string success(const Uuid& id) {
  return wire(ShardFileStatus{id, TransferStatus::success, std::nullopt});
}
std::string failure(const Uuid& id, std::string reason) {
  return wire(ShardFileStatus{id, TransferStatus::failure, std::move(reason)});
}

ShardFileBegin begin_record(const Uuid& id, std::string name, std::uint64_t size,
                            std::string kind = "file", bool media_name_safety = false) {
  return {id, kDevice, std::move(name), std::move(kind), size, media_name_safety};
}

// The regular files under `folder`, however deep.
std::vector<stdfs::path> files_under(const stdfs::path& folder) {
  std::vector<stdfs::path> found;
  std::error_code error;
  // The error code keeps a missing folder from throwing: the loop is skipped and the list is
  // empty, which the tests read as nothing left behind. The result is sorted because directory
  // order is unspecified.
  for (auto it = stdfs::recursive_directory_iterator(folder, error);
       !error && it != stdfs::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_regular_file())
      found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

class FileTransfer : public mirror::testing::MirrorSimulator {
protected:
  // Every adb call goes to the real server; its argument list is recorded first.
  FileDeliveryOptions options() {
    FileDeliveryOptions delivery;
    delivery.adb_path = adb_path();
    // The callback holds a pointer to the fixture, so handlers must not outlive it. It records the
    // arguments before they are moved into the real call.
    delivery.run_adb = [this](adb::AdbClient client, std::optional<std::string> on,
                              std::vector<std::string> args) {
      {
        // The lock covers only the recording. The inner block ends it before the adb call starts,
        // so a slow call never holds up recorded_calls().
        const std::lock_guard lock(mutex);
        calls.push_back(args);
      }
      return adb::run_adb_for_serial(std::move(client), std::move(on), std::move(args));
    };
    return delivery;
  }
  std::unique_ptr<FileTransfers> handler(FileDeliveryOptions delivery) {
    return std::make_unique<FileTransfers>(context(), UploadSerials{{kDevice, serial}},
                                           std::move(delivery));
  }
  // Every handler of a case shares one context, made at the first call from `parts`.
  const HostContext& context() {
    // Since the context is built on first use, a test that wants its own time source must set
    // parts.time before it makes its first handler; a later change would not take part in building
    // it.
    if (!context_)
      context_.emplace(testing::test_host_context(parts));
    return *context_;
  }
  std::unique_ptr<FileTransfers> handler() { return handler(options()); }
  stdfs::path temp_root() const { return temp.path() / "cache" / "temp"; }

  // Begin, the content in chunks of at most `chunk` bytes, end: the first status owed.
  std::string upload(FileTransfers& transfers, ShardFileBegin record, std::string_view content,
                     std::size_t chunk = 3) {
    // Copied out first because the record is moved into begin(), while the chunks and the end
    // still need the id.
    const auto id = record.transfer_id;
    if (auto refused = run(transfers.begin(std::move(record))))
      return wire(refused);
    // With the default size of 3, "hello" is sent as "hel" and "lo", so an ordinary upload already
    // covers the joining of chunks. Empty content sends no chunk and goes straight to the end.
    for (std::size_t at = 0; at < content.size(); at += chunk) {
      if (auto failed = run(transfers.chunk(id, bytes_of(content.substr(at, chunk)))))
        return wire(failed);
    }
    return wire(run(transfers.end(id)));
  }

  std::vector<phonesim::FileOp> pushes() const {
    std::vector<phonesim::FileOp> sent;
    // Counts only files sent into the upload folder, so other file operations the phone records do
    // not disturb the expected numbers.
    for (const auto& op : phone->record().files) {
      if (op.op == "SEND" && op.path.starts_with(kFolderOnPhone))
        sent.push_back(op);
    }
    return sent;
  }
  std::vector<Argv> recorded_calls() {
    const std::lock_guard lock(mutex);
    return calls;
  }

  kavro::testing::TempFolder temp;
  std::unique_ptr<shell::RuntimeRootSlot> root = testing::runtime_root_at(temp.path());
  ManualClock clock{WallTime(std::chrono::seconds(kSeconds))};
  // The parts hold addresses of the clock and the root, and the root is made from the temporary
  // folder, so these members are declared in that order. The context comes after them and is
  // therefore destroyed before what it was built from.
  HostContextParts parts{.wall_clock = &clock, .runtime_root = root.get()};
  std::optional<HostContext> context_;
  std::mutex mutex;
  std::vector<Argv> calls;
};

TEST_F(FileTransfer, delivers_files_with_the_exact_adb_argument_lists) {
  struct Case {
    std::string name;
    std::string kind;
    bool album_naming;
  };
  // The name with quotes and semicolons is the hard case: left unquoted in a shell command, it
  // would end the URI early and run reboot as a command of its own. It is tried both as a plain
  // file and with album naming, because the two build the scan URI in different ways.
  for (const Case& item : {Case{"notes.txt", "file", false}, Case{"a';reboot;'.jpg", "file", false},
                           Case{"a';reboot;'.jpg", "media", true}}) {
    SCOPED_TRACE(item.kind + " " + item.name);
    // The phone's record and the call list are emptied for each case, because the checks below
    // compare whole lists and not just their last entries.
    phone->clear_record();
    calls.clear();
    auto transfers = handler();
    const auto id = Uuid::new_v4();
    ASSERT_EQ(
        upload(*transfers, begin_record(id, item.name, 5, item.kind, item.album_naming), "hello"),
        success(id));
    const auto sent = pushes();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].content, "hello");
    const std::string prefix = kFolderOnPhone + std::to_string(kSeconds) + "_";
    // Album names are fresh "<uuid>_<stem>.<ext>"; other names are kept as the viewer gave them.
    if (item.album_naming)
      EXPECT_TRUE(sent[0].path.starts_with(prefix) && sent[0].path.ends_with("_a';reboot;'.jpg"))
          << sent[0].path;
    else
      EXPECT_EQ(sent[0].path, prefix + item.name);
    // Album naming reduces the temporary name to the id and the extension, while the plain kind
    // keeps the viewer's name after the id, as in zelt-<id>-notes.txt.
    const std::string temp_name = item.album_naming ? "zelt-" + id.to_string() + ".jpg"
                                                    : "zelt-" + id.to_string() + "-" + item.name;
    const std::string temp_path = (transfers->folder() / temp_name).string();
    const std::string uri = "file://" + sent[0].path;
    // Comparing the whole list also fixes the order: the folder is made before the push, and the
    // scan comes after it, once there is a file to find. An extra or repeated adb call would fail
    // the test too.
    const std::vector<Argv> expected{{"shell", "mkdir", "-p", "/sdcard/Download/Quon"},
                                     {"push", temp_path, sent[0].path},
                                     {"shell", "am", "broadcast", "-a",
                                      std::string(device::kMediaScanAction), "-d",
                                      item.album_naming ? device::build_media_scan_uri(sent[0].path)
                                                        : adb::shell_single_quote(uri)}};
    EXPECT_EQ(recorded_calls(), expected);
    // The phone's shell read the URI as one word and ran nothing else.
    std::size_t scans = 0;
    for (const auto& line : phone->record().shell) {
      EXPECT_EQ(std::find(line.args.begin(), line.args.end(), "reboot"), line.args.end())
          << line.line;
      // Looks at the words the phone's shell ended up with, not at what was sent. The quoting must
      // be gone by then, leaving the plain URI as one argument in both naming schemes.
      if (!line.args.empty() && line.args[0] == "am") {
        ++scans;
        EXPECT_EQ(line.args, (Argv{"am", "broadcast", "-a", std::string(device::kMediaScanAction),
                                   "-d", uri}));
      }
    }
    EXPECT_EQ(scans, 1u);
    EXPECT_EQ(files_under(temp_root()), std::vector<stdfs::path>{});
  }
}

TEST_F(FileTransfer, installs_an_apk_with_the_streamed_install) {
  auto transfers = handler();
  // The simulated phone installs this text as the package com.kavro.upload, while the content "no
  // apk" further down makes the install fail. Both sizes match what was announced, so the second
  // failure comes from the install step and not from the size check.
  const std::string apk = "package:com.kavro.upload launcher:com.kavro.upload/.Main\nbytes";
  const auto id = Uuid::new_v4();
  ASSERT_EQ(upload(*transfers, begin_record(id, "app.apk", apk.size(), "apk"), apk), success(id));
  const auto temp_path = (transfers->folder() / ("zelt-" + id.to_string() + "-app.apk")).string();
  // One adb call is the whole delivery of an apk: no folder is made on the phone and no media scan
  // follows.
  EXPECT_EQ(recorded_calls(), (std::vector<Argv>{{"install", "-r", temp_path}}));
  EXPECT_TRUE(phone->config().packages.contains("com.kavro.upload"));
  const auto services = phone->record().services;
  // The streamed form names the byte count after -S, so the service the phone was asked for must
  // end with the size of the uploaded content.
  EXPECT_TRUE(std::any_of(services.begin(), services.end(), [&](const std::string& service) {
    return service.starts_with("exec:cmd package 'install'") &&
           service.ends_with("-S " + std::to_string(apk.size()));
  })) << ::testing::PrintToString(services);

  const auto refused = Uuid::new_v4();
  EXPECT_EQ(upload(*transfers, begin_record(refused, "bad.apk", 6, "apk"), "no apk"),
            failure(refused, "adb_install_failed"));
}

// A failed mkdir stops the delivery before the push, hence no pushes. A failed scan comes when the
// file is already on the phone, so the upload still reports success with one push. In each case
// the temporary file is gone afterwards.
TEST_F(FileTransfer, failed_steps_give_their_reasons_and_a_failed_scan_still_succeeds) {
  struct Case {
    const char* name;
    std::function<void(phonesim::Device&)> fault;
    const char* reason; // none: success
    std::size_t pushes;
  };
  const std::vector<Case> cases{
      {"mkdir fails",
       [](auto& device) { device.set_shell_fault("mkdir", phonesim::Fault{.exit_code = 1}); },
       "target_directory_failed", 0},
      {"scan fails",
       [](auto& device) { device.set_shell_fault("am", phonesim::Fault{.exit_code = 1}); }, nullptr,
       1},
      // Last: the dropped connection takes the phone away from the server.
      {"push fails",
       [](auto& device) { device.set_service_fault("sync:", phonesim::Fault{.drop = true}); },
       "adb_push_failed", 0},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    // Faults stay set on the phone until cleared; without this the mkdir fault of the first case
    // would also stop the second one before its scan.
    phone->clear_faults();
    phone->clear_record();
    item.fault(*phone);
    auto transfers = handler();
    const auto id = Uuid::new_v4();
    EXPECT_EQ(upload(*transfers, begin_record(id, "x.txt", 2), "ab"),
              item.reason ? failure(id, item.reason) : success(id));
    EXPECT_EQ(pushes().size(), item.pushes);
    EXPECT_EQ(files_under(temp_root()), std::vector<stdfs::path>{});
  }
}

TEST_F(FileTransfer, refuses_before_anything_reaches_the_phone) {
  auto transfers = handler();
  const auto id = Uuid::new_v4();
  // Short by one byte.
  EXPECT_EQ(upload(*transfers, begin_record(id, "x.txt", 5), "abcd"), failure(id, "size_mismatch"));
  // A chunk past the announced size ends the transfer; only media are told.
  for (const char* kind : {"media", "file"}) {
    // Two bytes are announced and three arrive. The transfer is dropped at that chunk, so the
    // later end finds nothing under this id and owes no status, whichever kind it was.
    const auto over = Uuid::new_v4();
    ASSERT_EQ(wire(run(transfers->begin(begin_record(over, "y.jpg", 2, kind)))), "none");
    EXPECT_EQ(wire(run(transfers->chunk(over, bytes_of("abc")))),
              std::string(kind) == "media" ? failure(over, "temporary_file_write_failed") : "none")
        << kind;
    EXPECT_EQ(wire(run(transfers->end(over))), "none") << kind;
  }
  // A name with a path in it is refused, as it could otherwise lead out of the folder it is meant
  // for. The next check shows that the kind "apk" needs a fitting name as well.
  EXPECT_EQ(upload(*transfers, begin_record(id, "../x.txt", 1), "a"),
            failure(id, "invalid_file_name"));
  EXPECT_EQ(upload(*transfers, begin_record(id, "x.txt", 1, "apk"), "a"),
            failure(id, "invalid_file"));
  // The handler was given a serial for device-1 only, so device-2 is not authorized. A media
  // upload is told so, and a plain file is dropped silently.
  auto other = begin_record(id, "x.jpg", 1, "media");
  other.device_id = "device-2";
  EXPECT_EQ(wire(run(transfers->begin(other))), failure(id, "upload_not_authorized"));
  other.kind = "file";
  EXPECT_EQ(wire(run(transfers->begin(other))), "none");
  // These three checks cover every refusal above: no adb command ran, no file was sent, and no
  // refused transfer still takes up a place.
  EXPECT_EQ(recorded_calls(), std::vector<Argv>{});
  EXPECT_EQ(pushes().size(), 0u);
  EXPECT_EQ(transfers->open_count(), 0u);
}

// Viewer-chosen names in one shared folder let two sessions truncate each other's uploads; each
// handler has a private folder, and a temporary file is always created new.
TEST_F(FileTransfer, two_handlers_keep_uploads_of_one_id_and_name_apart) {
  auto first = handler();
  auto second = handler();
  const auto id = Uuid::new_v4();
  // The two uploads are interleaved on purpose. If both handlers wrote to one file, the chunks
  // would mix, and neither "aaaa" nor "bbbbbb" would arrive whole.
  ASSERT_EQ(wire(run(first->begin(begin_record(id, "clip.mp4", 4)))), "none");
  ASSERT_EQ(wire(run(second->begin(begin_record(id, "clip.mp4", 6)))), "none");
  ASSERT_EQ(wire(run(first->chunk(id, bytes_of("aa")))), "none");
  ASSERT_EQ(wire(run(second->chunk(id, bytes_of("bbbbbb")))), "none");
  ASSERT_EQ(wire(run(first->chunk(id, bytes_of("aa")))), "none");

  ASSERT_NE(first->folder(), second->folder());
  for (const auto* transfers : {first.get(), second.get()}) {
    EXPECT_EQ(transfers->folder().parent_path(), temp_root());
    EXPECT_TRUE(transfers->folder().filename().string().starts_with("shard-"));
    struct stat info {};
    // lstat() does not follow links, so a symbolic link to a directory would fail the next check.
    // Mode 0700 leaves the folder to its owner alone.
    ASSERT_EQ(::lstat(transfers->folder().c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
  EXPECT_EQ(wire(run(first->end(id))), success(id));
  EXPECT_EQ(wire(run(second->end(id))), success(id));
  const auto sent = pushes();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].content, "aaaa");
  EXPECT_EQ(sent[1].content, "bbbbbb");
  // Both uploads have the same name and the same second, so the paths differ only because a
  // repeated name is given a number.
  EXPECT_NE(sent[0].path, sent[1].path);

  // A handler's end takes its folder along.
  const auto folder = second->folder();
  second.reset();
  EXPECT_FALSE(stdfs::exists(folder));
}

TEST_F(FileTransfer, a_temporary_name_already_taken_is_refused_and_left_alone) {
  auto transfers = handler();
  const auto opened = Uuid::new_v4();
  // One transfer is opened first so that the handler's folder is on disk, which the symlink below
  // needs.
  ASSERT_EQ(wire(run(transfers->begin(begin_record(opened, "a.txt", 1)))), "none");
  const auto outside = temp.path() / "outside.txt";
  kavro::testing::write_file(outside, "keep");
  const auto id = Uuid::new_v4();
  const auto planted = transfers->folder() / ("zelt-" + id.to_string() + "-b.txt");
  // The link takes the exact name the next begin will use and points outside the folder. Opening
  // it in the usual truncating way would follow it and empty the outside file, so the check for
  // "keep" proves that nothing was opened through it.
  stdfs::create_symlink(outside, planted);
  EXPECT_EQ(wire(run(transfers->begin(begin_record(id, "b.txt", 1)))),
            failure(id, "temporary_file_unavailable"));
  EXPECT_EQ(kavro::testing::read_file(outside), "keep");
  EXPECT_TRUE(stdfs::is_symlink(planted));
  // Only the transfer opened at the start is counted; the refused one took no place.
  EXPECT_EQ(transfers->open_count(), 1u);
}

TEST_F(FileTransfer, a_replaced_transfer_leaves_no_file_behind) {
  auto transfers = handler();
  const auto id = Uuid::new_v4();
  ASSERT_EQ(wire(run(transfers->begin(begin_record(id, "old.txt", 10)))), "none");
  ASSERT_EQ(wire(run(transfers->chunk(id, bytes_of("old")))), "none");
  // A second begin with an id still in use replaces the first transfer. Its name differs, so the
  // old file would stay on disk unless it were deleted explicitly, and the three bytes already
  // written to it must not reach the new upload.
  ASSERT_EQ(wire(run(transfers->begin(begin_record(id, "new.txt", 3)))), "none");
  EXPECT_EQ(
      files_under(temp_root()),
      std::vector<stdfs::path>{transfers->folder() / ("zelt-" + id.to_string() + "-new.txt")});
  EXPECT_EQ(transfers->open_count(), 1u);
  ASSERT_EQ(wire(run(transfers->chunk(id, bytes_of("new")))), "none");
  EXPECT_EQ(wire(run(transfers->end(id))), success(id));
  const auto sent = pushes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].path.ends_with("_new.txt"));
  EXPECT_EQ(sent[0].content, "new");
}

TEST_F(FileTransfer, open_transfers_and_free_space_bound_new_ones) {
  auto delivery = options();
  std::uint64_t free_bytes = 1000;
  // The callback reads free_bytes by reference, so that variable has to live as long as the
  // handler. It reports a fixed 1000 bytes and does not shrink as files are written.
  delivery.free_space = [&](const stdfs::path&) {
    return std::optional<std::uint64_t>(free_bytes);
  };
  auto transfers = handler(std::move(delivery));
  std::vector<Uuid> open;
  for (std::size_t i = 0; i < kMaxOpenTransfers; ++i) {
    open.push_back(Uuid::new_v4());
    ASSERT_EQ(wire(run(transfers->begin(begin_record(open.back(), "f.txt", 1)))), "none") << i;
  }
  const auto ninth = Uuid::new_v4();
  EXPECT_EQ(wire(run(transfers->begin(begin_record(ninth, "f.txt", 1)))),
            failure(ninth, "temporary_file_unavailable"));
  // Replacing an open transfer is no new one.
  EXPECT_EQ(wire(run(transfers->begin(begin_record(open[0], "g.txt", 1)))), "none");
  // The refused begin added nothing and the replacement kept its place, so the handler is still
  // exactly full.
  EXPECT_EQ(transfers->open_count(), kMaxOpenTransfers);
  (void)transfers->cancel(open[1]);
  EXPECT_EQ(files_under(transfers->folder()).size(), kMaxOpenTransfers - 1);

  // One more now fits, but not more than the free space less what the seven open ones still
  // have to write (a byte each).
  const auto large = Uuid::new_v4();
  // Seven open transfers still owe one byte each, so 1000 - 7 = 993 bytes can be promised. 994 is
  // refused and 993 is accepted, which pins the limit to the byte.
  EXPECT_EQ(wire(run(transfers->begin(begin_record(large, "f.txt", 994)))),
            failure(large, "temporary_file_unavailable"));
  EXPECT_EQ(wire(run(transfers->begin(begin_record(large, "f.txt", 993)))), "none");
  EXPECT_EQ(transfers->open_count(), kMaxOpenTransfers);
}

// A begin's free-space look and the creation of its temporary file wait on the disk; the
// runtime's thread goes on running other work meanwhile.
TEST_F(FileTransfer, a_begin_waiting_on_the_disk_holds_no_runtime_thread) {
  // With a single runtime thread, one blocking wait on it would stop everything else, so the
  // posted task below shows clearly where the wait takes place.
  async::Runtime single{async::RuntimeOptions{.threads = 1, .blocking_threads = 1}};
  std::promise<void> looking;
  std::promise<void> released;
  const std::shared_future<void> release = released.get_future().share();
  auto delivery = options();
  // Signals that the look at the disk has begun, then blocks until the test lets it go. The wait
  // has a time limit so that a failing test ends instead of hanging. A promise can be set only
  // once, so this handler must make just one such look.
  delivery.free_space = [&](const stdfs::path&) {
    looking.set_value();
    release.wait_for(kavro::testing::kHang);
    return std::optional<std::uint64_t>(1000);
  };
  auto transfers = handler(std::move(delivery));
  const auto id = Uuid::new_v4();
  auto begun = async::spawn(single, transfers->begin(begin_record(id, "f.txt", 1)));
  ASSERT_EQ(looking.get_future().wait_for(kavro::testing::kHang), std::future_status::ready);
  std::promise<void> probed;
  boost::asio::post(single.executor(), [&probed] { probed.set_value(); });
  // The answer is stored and the disk released before the check, so that the begin can finish
  // whatever the outcome.
  const bool answered =
      probed.get_future().wait_for(kavro::testing::kHang) == std::future_status::ready;
  released.set_value();
  EXPECT_TRUE(answered) << "the runtime's thread waited for the disk";
  const auto status = async::testing::block_on(single, begun.join());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(wire(*status), "none");
  EXPECT_EQ(files_under(transfers->folder()).size(), 1U);
}

// An ended upload waiting for its delivery is no longer open: the open bound leaves room for new
// ones while it waits. What waits is bounded by the disk its files take, which every begin must
// leave, and by a count of waiting deliveries.
TEST_F(FileTransfer, ended_uploads_wait_for_delivery_without_counting_as_open) {
  auto delivery = options();
  // One more than the open limit, so the loop can end that many uploads one after another. If
  // ended uploads still counted as open, the last begin would already be refused.
  delivery.max_waiting_deliveries = kMaxOpenTransfers + 1;
  auto transfers = handler(std::move(delivery));
  std::vector<FileTransfers::ReadyUpload> waiting;
  for (std::size_t i = 0; i <= kMaxOpenTransfers; ++i) {
    const auto id = Uuid::new_v4();
    ASSERT_EQ(wire(run(transfers->begin(begin_record(id, "f.txt", 2)))), "none") << i;
    ASSERT_EQ(wire(run(transfers->chunk(id, bytes_of("ab")))), "none") << i;
    // finish() closes the transfer without delivering it and hands back the upload. The test holds
    // these in a vector, which keeps them waiting.
    auto ending = transfers->finish(id);
    ASSERT_TRUE(std::holds_alternative<FileTransfers::ReadyUpload>(ending)) << i;
    waiting.push_back(std::move(std::get<FileTransfers::ReadyUpload>(ending)));
  }
  EXPECT_EQ(transfers->open_count(), 0u);
  EXPECT_EQ(transfers->waiting_delivery_count(), kMaxOpenTransfers + 1);
  const auto refused = Uuid::new_v4();
  // No transfer is open here, so this refusal comes from the count of waiting deliveries alone.
  EXPECT_EQ(wire(run(transfers->begin(begin_record(refused, "f.txt", 1)))),
            failure(refused, "temporary_file_unavailable"));
  // Each delivered in its turn, whole.
  auto first = std::move(waiting.front());
  waiting.erase(waiting.begin());
  const Uuid first_id = first.id();
  EXPECT_EQ(wire(run(deliver_upload(transfers->context(), transfers->options(), first))),
            success(first_id));
  // Delivery itself gives the place back, even though the delivered upload object is still in
  // scope, and so the next begin is accepted.
  EXPECT_EQ(transfers->waiting_delivery_count(), kMaxOpenTransfers);
  const auto next = Uuid::new_v4();
  EXPECT_EQ(wire(run(transfers->begin(begin_record(next, "f.txt", 1)))), "none");
  ASSERT_EQ(pushes().size(), 1u);
  EXPECT_EQ(pushes()[0].content, "ab");
}

TEST_F(FileTransfer, an_idle_transfer_is_closed_and_deleted_without_a_status) {
  auto transfers = handler();
  const auto idle = Uuid::new_v4();
  const auto busy = Uuid::new_v4();
  ASSERT_EQ(wire(run(transfers->begin(begin_record(idle, "idle.txt", 4)))), "none");
  // Taken between the two begins: the idle transfer was last active no later than this moment, and
  // the busy one no earlier. That lets the test bound the expiry times without knowing them
  // exactly.
  const auto began = async::Clock::now();
  ASSERT_EQ(wire(run(transfers->begin(begin_record(busy, "busy.txt", 4)))), "none");
  ASSERT_EQ(wire(run(transfers->chunk(busy, bytes_of("ab")))), "none");
  const auto touched = async::Clock::now();

  // Nothing is due before the limit; the earliest expiry is the idle transfer's.
  const auto next = transfers->expire_idle(began);
  ASSERT_TRUE(next);
  EXPECT_LE(*next, began + kTransferIdleLimit);
  EXPECT_EQ(transfers->open_count(), 2u);

  // Past the idle one's limit, not yet the busy one's: the next expiry is the busy one's.
  const auto after_idle = transfers->expire_idle(*next);
  ASSERT_TRUE(after_idle);
  EXPECT_GT(*after_idle, *next);
  EXPECT_LE(*after_idle, touched + kTransferIdleLimit);
  EXPECT_EQ(transfers->open_count(), 1u);
  EXPECT_EQ(
      files_under(transfers->folder()),
      std::vector<stdfs::path>{transfers->folder() / ("zelt-" + busy.to_string() + "-busy.txt")});
  // Late chunks and ends for an expired transfer are ignored, and the viewer hears nothing of
  // them.
  EXPECT_EQ(wire(run(transfers->chunk(idle, bytes_of("ab")))), "none");
  EXPECT_EQ(wire(run(transfers->end(idle))), "none");

  // At this time the busy transfer's limit has passed too, and with nothing left open there is no
  // next expiry to return.
  EXPECT_EQ(transfers->expire_idle(touched + kTransferIdleLimit), std::nullopt);
  EXPECT_EQ(transfers->open_count(), 0u);
  EXPECT_EQ(files_under(transfers->folder()), std::vector<stdfs::path>{});
  EXPECT_EQ(pushes().size(), 0u);
}

// A disk that takes longer than the idle limit over a chunk holds the transfer busy, not idle:
// the upload goes on and is delivered whole.
TEST_F(FileTransfer, a_chunk_write_longer_than_the_idle_limit_keeps_its_transfer) {
  async::ManualTime time(async::ManualTime::Sleeps::jump);
  // Set before the first handler is made, because that call builds the context from these parts.
  parts.time = &time;
  auto delivery = options();
  // Moves the time on by twice the idle limit during the write, so a limit measured from the start
  // of the chunk would already be over when the write returns.
  delivery.write_chunk = [&time](int fd, std::string_view bytes) {
    time.advance(2 * kTransferIdleLimit);
    return fs::write_all(fd, bytes);
  };
  auto transfers = handler(delivery);
  const auto id = Uuid::new_v4();
  ASSERT_EQ(wire(run(transfers->begin(begin_record(id, "slow.txt", 4)))), "none");
  ASSERT_EQ(wire(run(transfers->chunk(id, bytes_of("ab")))), "none");
  const auto next = transfers->expire_idle(time.now());
  ASSERT_TRUE(next);
  // The idle time runs from the end of the write: the whole limit is still ahead, although twice
  // that much passed while the chunk was being written.
  EXPECT_EQ(*next, time.now() + kTransferIdleLimit);
  ASSERT_EQ(wire(run(transfers->chunk(id, bytes_of("cd")))), "none");
  EXPECT_EQ(wire(run(transfers->end(id))), success(id));
  ASSERT_EQ(pushes().size(), 1u);
  EXPECT_EQ(pushes()[0].content, "abcd");
}

// Two uploads of one name to one phone within a second would overwrite each other while both
// report success: every handler of the process shares the record of what was just delivered.
TEST_F(FileTransfer, a_repeat_of_one_name_to_one_phone_gets_a_name_of_its_own) {
  // The uploads come within the window however long a busy machine takes for them.
  const async::ManualTime time(async::ManualTime::Sleeps::jump);
  parts.time = &time;
  auto delivery = options();
  auto first = handler(delivery);
  auto second = handler(delivery);
  std::vector<std::string> contents{"one", "two", "three"};
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const auto id = Uuid::new_v4();
    // The second upload goes through the other handler. Its number 2, and the 3 given back in the
    // first handler, show that the record of names is shared and not kept by each handler.
    auto& transfers = i == 1 ? *second : *first;
    ASSERT_EQ(upload(transfers, begin_record(id, "clip.mp4", contents[i].size()), contents[i]),
              success(id));
  }
  const auto sent = pushes();
  ASSERT_EQ(sent.size(), 3u);
  const std::string prefix = kFolderOnPhone + std::to_string(kSeconds) + "_";
  EXPECT_EQ(sent[0].path, prefix + "clip.mp4");
  // The number goes after the time and before the name, so the extension stays at the end.
  EXPECT_EQ(sent[1].path, prefix + "2_clip.mp4");
  EXPECT_EQ(sent[2].path, prefix + "3_clip.mp4");
  for (std::size_t i = 0; i < contents.size(); ++i)
    EXPECT_EQ(sent[i].content, contents[i]);
}

TEST(FileTransferRecentDeliveries, suffixes_only_a_repeat_to_the_same_phone_within_the_window) {
  RecentDeliveries recent;
  // The times are made up and passed in, so the test does not depend on how fast the machine runs.
  const auto start = async::Clock::time_point{} + std::chrono::hours(1);
  const std::string folder = "/sdcard/Download/Quon";
  struct Step {
    const char* serial;
    std::int64_t seconds;
    std::chrono::milliseconds after;
    const char* path;
  };
  // A name is held for two seconds for each phone, and the lowest free number is used. At 1900 ms
  // 10_x.jpg and 10_2_x.jpg are held, which gives 10_3. At 2000 ms the first is free and is taken
  // again; at 2050 ms it, 10_2 from 100 ms and 10_3 are all held, which gives 10_4. Another phone
  // or another second gives a different path and needs no number.
  const std::vector<Step> steps{
      {"a", 10, 0ms, "/sdcard/Download/Quon/10_x.jpg"},
      {"a", 10, 100ms, "/sdcard/Download/Quon/10_2_x.jpg"},
      {"b", 10, 200ms, "/sdcard/Download/Quon/10_x.jpg"},
      {"a", 11, 300ms, "/sdcard/Download/Quon/11_x.jpg"},
      {"a", 10, 1900ms, "/sdcard/Download/Quon/10_3_x.jpg"},
      // Two seconds after the first, its name is free again; the later ones are still held.
      {"a", 10, 2000ms, "/sdcard/Download/Quon/10_x.jpg"},
      {"a", 10, 2050ms, "/sdcard/Download/Quon/10_4_x.jpg"},
  };
  // The steps share one record and build on each other, so their order matters and a wrong result
  // early on can make later ones fail too.
  for (const auto& step : steps) {
    EXPECT_EQ(recent.reserve(step.serial, folder, step.seconds, "x.jpg", start + step.after),
              step.path)
        << step.serial << " " << step.after.count();
  }
}

} // namespace
} // namespace kavro::host
