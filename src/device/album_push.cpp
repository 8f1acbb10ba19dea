/*
 * Puts a file into a phone's album as a row of adb commands, each awaited before the next starts.
 * AlbumPush builds the arguments of single steps and sends them through a replaceable runner. The
 * camera upload strings them together: check the phone's state, make the folder, push, then
 * announce the file, ending at the first failure. Its two public forms differ only in the push
 * step they pass in, one reading a path and the other an inherited descriptor.
 */
#include "device/album_push.hpp"

#include "adb/input_fallback.hpp"
#include "core/text/utf8.hpp"
#include "device/file_texts.hpp"
#include "device/media_names.hpp"

#include <functional>

namespace kavro::device {
namespace {

namespace asio = boost::asio;

asio::awaitable<adb::AdbResult<std::string>>
run_packaged_adb(adb::AdbClient client, std::string serial, std::vector<std::string> args) {
  return adb::run_adb_for_serial(std::move(client), std::move(serial), std::move(args));
}

} // namespace

AlbumPush::AlbumPush(adb::AdbClient client, std::string serial, AlbumAdbRun run)
    : client_(std::move(client)), serial_(std::move(serial)), run_(std::move(run)) {
  // Calling an empty std::function throws, so a missing runner is replaced here and the steps can
  // call run_ without a test.
  if (!run_)
    run_ = run_packaged_adb;
}

// The coroutine body starts only when awaited, so the text behind `folder` and this object must
// live until then; the copy into a string is made at that point.
asio::awaitable<adb::AdbResult<std::string>> AlbumPush::make_folder(std::string_view folder) const {
  co_return co_await run_(client_, serial_, {"shell", "mkdir", "-p", std::string(folder)});
}

asio::awaitable<adb::AdbResult<std::string>> AlbumPush::push_path(std::string local_path,
                                                                  std::string phone_path) const {
  co_return co_await run_(client_, serial_, {"push", std::move(local_path), std::move(phone_path)});
}

// adb joins the words after "shell" into one line for the phone's shell, hence the quotes. "--"
// keeps a name that starts with a dash from being read as an option.
asio::awaitable<adb::AdbResult<std::string>> AlbumPush::give_final_name(std::string_view from,
                                                                        std::string_view to) const {
  co_return co_await run_(
      client_, serial_,
      {"shell", "mv", "--", adb::shell_single_quote(from), adb::shell_single_quote(to)});
}

// Adds no quotes of its own, so an address with characters special to the shell must arrive
// already quoted.
asio::awaitable<adb::AdbResult<std::string>> AlbumPush::broadcast_scan(std::string address) const {
  co_return co_await run_(
      client_, serial_,
      {"shell", "am", "broadcast", "-a", std::string(kMediaScanAction), "-d", std::move(address)});
}

// Descriptor 7 gives "/proc/self/fd/7". "self" is whichever process opens the path, so this works
// only in a child that inherited the descriptor under the same number.
std::vector<std::string> descriptor_push_args(int descriptor, std::string phone_path) {
  return {"push", "/proc/self/fd/" + std::to_string(descriptor), std::move(phone_path)};
}

std::string media_scan_address(std::string_view phone_path) {
  return adb::shell_single_quote("file://" + std::string(phone_path));
}

namespace {

// Pushes what the caller names to the phone path; the failure in the upload's words.
using AlbumPushStep = std::function<asio::awaitable<Status>(
    const AlbumPush& phone, const LocalDevice& device, const std::string& phone_path)>;

// Drops adb's output on success, since the upload reports the phone path instead.
Status pushed_or_failure(const adb::AdbResult<std::string>& pushed) {
  if (!pushed)
    return fail(adb_failure(kPushFailed, pushed.error()));
  return {};
}

// The camera album upload around one push step: the phone in its normal system, the album
// folder, the time-stamped name, the push, the scan.
asio::awaitable<Result<std::string>>
upload_to_camera_album(adb::PrivateAdb& adb, std::string serial, std::string album_name,
                       DeviceAdbLimits limits, AlbumPushStep push) {
  auto client = adb_client_with(adb, limits.transfer_run);
  if (!client)
    co_return fail(std::move(client.error()));
  // `phone` takes copies of the client and the serial, so it must be built before the next line
  // moves both away.
  const AlbumPush phone(*client, serial);
  const LocalDevice device{std::move(serial), std::move(*client)};
  std::vector<std::string> state_args{"get-state"};
  auto state = co_await run_on_device(device, std::move(state_args), kPhoneUsbUnavailable);
  if (!state)
    co_return fail(std::move(state.error()));
  // The answer is trimmed because adb ends it with a line break. Another state, such as
  // "recovery", stops the upload before anything is written to the phone.
  if (text::trim(*state) != "device")
    co_return fail(kPhoneNotReady);
  if (auto made = co_await phone.make_folder(kCameraAlbumFolder); !made)
    co_return fail(adb_failure(kAlbumFolderFailed, made.error()));
  // The name is fixed once here, so that the push, the scan and the returned path all speak of the
  // same file. `album_name` is appended as it stands.
  const std::string phone_path = std::string(kCameraAlbumFolder) + "/" +
                                 compact_timestamp(TimestampZone::utc) + "_" + album_name;
  // The step has already worded its error, so it is passed on unchanged, unlike the adb results
  // around it.
  if (auto pushed = co_await push(phone, device, phone_path); !pushed)
    co_return std::unexpected(std::move(pushed.error()));
  // A failed scan makes the whole upload fail although the pushed file stays on the phone.
  if (auto scanned = co_await phone.broadcast_scan(build_media_scan_uri(phone_path)); !scanned)
    co_return fail(adb_failure(kScanFailed, scanned.error()));
  co_return phone_path;
}

} // namespace

asio::awaitable<Result<std::string>> push_file_to_camera_album(adb::PrivateAdb& adb,
                                                               std::string serial,
                                                               std::filesystem::path local_path,
                                                               std::string album_name,
                                                               DeviceAdbLimits limits) {
  // Awaiting here, rather than returning the inner awaitable, keeps this frame alive, and with it
  // the `local_path` that the step holds by reference.
  co_return co_await upload_to_camera_album(
      adb, std::move(serial), std::move(album_name), limits,
      [&local_path](const AlbumPush& phone, const LocalDevice&,
                    const std::string& phone_path) -> asio::awaitable<Status> {
        // A path that cannot be turned into text ends the upload here, after the folder was made
        // but before a push starts.
        const auto local_text = path_to_str(local_path);
        if (!local_text)
          co_return fail(kUploadPathNotText);
        co_return pushed_or_failure(co_await phone.push_path(*local_text, phone_path));
      });
}

asio::awaitable<Result<std::string>>
push_descriptor_to_camera_album(adb::PrivateAdb& adb, std::string serial, int descriptor,
                                std::string album_name, DeviceAdbLimits limits) {
  co_return co_await upload_to_camera_album(
      adb, std::move(serial), std::move(album_name), limits,
      [descriptor](const AlbumPush&, const LocalDevice& device,
                   const std::string& phone_path) -> asio::awaitable<Status> {
        // Goes past AlbumPush's runner, which has no way to hand over a descriptor. The number is
        // given twice, in the path and for inheritance, and both must be the same.
        co_return pushed_or_failure(co_await adb::run_adb_reading_descriptor(
            device.client, device.serial, descriptor_push_args(descriptor, phone_path),
            descriptor));
      });
}

} // namespace kavro::device
