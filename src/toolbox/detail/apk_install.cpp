/*
 * Sends one APK from this PC to a local phone and works out from the phone itself which package it
 * became. A check on the blocking pool yields the canonical path, then the phone reports its state
 * and current user, and the same package listing is taken before and after the install so that
 * their difference names the package. The parsers are plain functions over command output, and the
 * coroutine stops at the first step that fails.
 */
#include "toolbox/detail/apk_install.hpp"

#include "core/async/runtime.hpp"
#include "core/text/ascii.hpp"
#include "core/text/output_text.hpp"
#include "core/text/utf8.hpp"
#include "device/device_guard.hpp"
#include "device/wm_size.hpp"
#include "toolbox/detail/tool_files.hpp"

#include <set>
#include <vector>

namespace kavro::toolbox {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

struct ApkFile {
  stdfs::path canonical;
};

// Canonicalisation and the file tests, on the blocking pool.
Result<ApkFile> check_apk_file(const stdfs::path& apk_path) {
  // Links are resolved first, so type, size and extension are judged on the target: a link named
  // x.apk that points to y.zip fails on its extension.
  std::error_code error;
  stdfs::path canonical = stdfs::canonical(apk_path, error);
  if (error)
    return fail(kApkMissing);
  const auto status = stdfs::status(canonical, error);
  if (error)
    return fail(kApkUnreadable);
  if (!stdfs::is_regular_file(status))
    return fail(kApkNotFile);
  const auto size = stdfs::file_size(canonical, error);
  if (error)
    return fail(kApkUnreadable);
  // Both bounds are inclusive: 1 byte and exactly 1,073,741,824 bytes pass, an empty file does
  // not.
  if (size < 1 || size > kMaxApkBytes)
    return fail(kApkSize);
  if (!has_apk_extension(canonical))
    return fail(kApkExtension);
  return ApkFile{std::move(canonical)};
}

} // namespace

// Letter case does not matter, so Game.APK passes. An extension that is not valid UTF-8 is refused
// before it is lowered.
bool has_apk_extension(const stdfs::path& path) {
  const auto extension = file_name_extension(path.filename().native());
  return extension && path.filename() != ".." && text::is_valid_utf8(*extension) &&
         ascii_lowered(*extension) == "apk";
}

Result<std::uint32_t> parse_current_user(std::string_view output) {
  const auto user = device::parse_decimal_u32(text::trim(output));
  if (!user)
    return fail(kApkNoUser);
  return *user;
}

std::map<std::string, std::string> parse_package_paths(std::string_view output) {
  std::map<std::string, std::string> packages;
  for (const auto line : text::output_lines(output)) {
    const auto trimmed = text::trim(line);
    if (!trimmed.starts_with("package:"))
      continue;
    const auto rest = trimmed.substr(8);
    // The last '=' separates path from name, because the path may hold that sign too:
    // "package:/data/app/a==/base.apk=com.x" gives the path "/data/app/a==/base.apk" and the name
    // "com.x".
    const auto equals = rest.rfind('=');
    if (equals == std::string_view::npos)
      continue;
    const auto path = rest.substr(0, equals);
    const auto name = rest.substr(equals + 1);
    if (path.empty() || name.empty())
      continue;
    packages[std::string(name)] = std::string(path);
  }
  return packages;
}

// The user is the one the package listings are taken for, so that the install shows up in them.
// With -r an already installed app is replaced and keeps its data.
std::array<std::string, 5> build_install_args(std::uint32_t user, const std::string& apk_path) {
  return {"install", "--user", std::to_string(user), "-r", apk_path};
}

// A package is a candidate when its name is new or its path moved: com.x at /1 before and at /2
// after makes com.x the answer. Packages that vanished are ignored. No candidate fails, and so do
// two or more, because nothing here tells which of them came from the APK.
Result<std::string> identify_installed_package(std::string_view before, std::string_view after) {
  const auto old_paths = parse_package_paths(before);
  std::set<std::string> candidates;
  for (const auto& [name, path] : parse_package_paths(after)) {
    const auto found = old_paths.find(name);
    if (found == old_paths.end() || found->second != path)
      candidates.insert(name);
  }
  if (candidates.empty())
    return fail(kApkNothingChanged);
  if (candidates.size() > 1)
    return fail(kApkManyChanged);
  return *candidates.begin();
}

// The slash closes the package part of a component, so com.x is found in "com.x/.Main" but not in
// "com.xy/.Main".
bool resolve_output_names_package(std::string_view output, std::string_view package) {
  const auto trimmed = text::trim(output);
  if (trimmed.empty() || trimmed.find("No activity found") != std::string_view::npos)
    return false;
  return trimmed.find(std::string(package) + "/") != std::string_view::npos;
}

asio::awaitable<Result<std::string>> install_apk_to_device(device::LocalDevices devices,
                                                           std::string device_id,
                                                           stdfs::path apk_path,
                                                           device::DeviceAdbLimits limits) {
  auto serial = device::local_usb_serial(devices, device_id);
  if (!serial)
    co_return fail(std::move(serial.error()));
  auto apk = co_await async::run_blocking([&] { return check_apk_file(apk_path); });
  if (!apk)
    co_return fail(std::move(apk.error()));
  // This one client serves the short queries as well as the install, so they all run under the
  // transfer limit.
  auto client = device::adb_client_with(devices.adb(), limits.transfer_run);
  if (!client)
    co_return fail(std::move(client.error()));
  const device::LocalDevice device{std::move(*serial), std::move(*client)};

  std::vector<std::string> state_args{"get-state"};
  auto state = co_await device::run_on_device(device, std::move(state_args), {});
  if (!state)
    co_return fail(kApkDeviceGone);
  // Another state word, such as "offline", ends the run before anything on the phone is changed.
  if (text::trim(*state) != "device")
    co_return fail(kApkDeviceNotReady);

  std::vector<std::string> user_args{"shell", "am", "get-current-user"};
  auto user_output = co_await device::run_on_device(device, std::move(user_args), {});
  if (!user_output)
    co_return fail(kApkNoUser);
  const auto user = parse_current_user(*user_output);
  if (!user)
    co_return fail(std::move(user.error()));
  const std::string user_text = std::to_string(*user);
  // Both listings use this same argument list, so a difference between them comes from the phone
  // and not from the query.
  const std::vector<std::string> list_args{"shell", "pm",     "list",   "packages",
                                           "-f",    "--user", user_text};

  auto before = co_await device::run_on_device(device, list_args, {});
  if (!before)
    co_return fail(kApkListBefore);
  // The path travels as a text argument, so one without a text form has to stop here, ahead of the
  // install.
  const auto canonical = device::path_to_str(apk->canonical);
  if (!canonical)
    co_return fail(kApkPathNotText);
  const auto install = build_install_args(*user, *canonical);
  std::vector<std::string> install_args(install.begin(), install.end());
  if (auto installed = co_await device::run_on_device(device, std::move(install_args), {});
      !installed)
    co_return fail(kApkInstallFailed);

  auto after = co_await device::run_on_device(device, list_args, {});
  if (!after)
    co_return fail(kApkListAfter);
  auto package = identify_installed_package(*before, *after);
  if (!package)
    co_return fail(std::move(package.error()));

  // The name came from the phone's own listing: one quoted word for its shell.
  std::vector<std::string> resolve_args{"shell",
                                        "cmd",
                                        "package",
                                        "resolve-activity",
                                        "--brief",
                                        "--user",
                                        user_text,
                                        "-a",
                                        "android.intent.action.MAIN",
                                        "-c",
                                        "android.intent.category.LAUNCHER",
                                        device::shell_quoted(*package)};
  // A failure from here on does not undo the install: the caller gets an error while the app stays
  // on the phone.
  auto resolved = co_await device::run_on_device(device, std::move(resolve_args), {});
  if (!resolved || !resolve_output_names_package(*resolved, *package))
    co_return fail(kApkNoLauncher);
  co_return text::decode_utf8_lossy(apk->canonical.filename().native()) + " 已安装到Android用户 " +
      user_text;
}

} // namespace kavro::toolbox
