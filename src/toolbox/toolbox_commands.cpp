/*
 * Connects the front end's command names to the toolbox functions. Each row gives a name, a
 * handler and the descriptors of its arguments, which fill the handler's parameters in order. The
 * handlers are plain lambdas that forward the call and return its result, so checks and work
 * belong to the called functions. They capture `devices` and `limits` by value, because they run
 * long after registration has returned.
 */
#include "toolbox/toolbox_commands.hpp"

#include "device/device_guard.hpp"
#include "toolbox/detail/adb_key_import.hpp"
#include "toolbox/detail/apk_install.hpp"
#include "toolbox/detail/desktop_dialogs.hpp"
#include "toolbox/detail/device_apps.hpp"
#include "toolbox/detail/device_files.hpp"
#include "toolbox/detail/device_info.hpp"
#include "toolbox/detail/power_actions.hpp"
#include "toolbox/detail/shell_command.hpp"
#include "toolbox/detail/tool_files.hpp"
#include "toolbox/detail/wireless_switch.hpp"
#include "toolbox/media_push.hpp"

#include <string>
#include <vector>

namespace kavro::toolbox {

using shell::arg;
using Text = std::string;
using Path = shell::PathArgument;
using FileName = shell::FileNameArgument;
using Texts = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

Status register_toolbox_commands(shell::CommandRegistry& registry,
                                 const device::LocalDevices& devices,
                                 device::DeviceAdbLimits limits) {
  // One descriptor shared by the rows that act on a single phone; renaming the key here renames it
  // for all of them.
  const auto device = arg<Text>("deviceId");

  // Descriptors are matched by position: `device` fills `id` and "args" fills `args`. A parameter
  // added to a handler needs its descriptor at the same place.
  registry.add(
      "run_local_adb_command",
      [devices, limits](Text id, Texts args) {
        return run_local_adb_command(devices, std::move(id), std::move(args), limits);
      },
      device, arg<Texts>("args"));
  registry.add(
      "query_local_device_info",
      [devices, limits](Text id) {
        return query_local_device_info(devices, std::move(id), limits);
      },
      device);
  registry.add(
      "query_local_current_activity",
      [devices, limits](Text id) {
        return query_local_current_activity(devices, std::move(id), limits);
      },
      device);
  registry.add(
      "list_local_device_apps",
      [devices, limits](Text id) { return list_local_device_apps(devices, std::move(id), limits); },
      device);
  // `package` and `action` have the same type, so swapping their descriptors would still compile
  // and would hand each value to the wrong parameter.
  registry.add(
      "manage_local_device_app",
      [devices, limits](Text id, Text package, Text action) {
        return manage_local_device_app(devices, std::move(id), std::move(package),
                                       std::move(action), limits);
      },
      device, arg<Text>("package"), arg<Text>("action"));
  registry.add(
      "launch_local_device_app",
      [devices, limits](Text id, Text package) {
        return launch_local_device_app(devices, std::move(id), std::move(package), limits);
      },
      device, arg<Text>("package"));
  // A path on the phone is forwarded as the text that arrived, not as a filesystem path, because
  // it does not follow the rules of the PC's file system. The next two rows do the same.
  registry.add(
      "list_local_device_files",
      [devices, limits](Text id, Path path) {
        return list_local_device_files(devices, std::move(id), std::move(path.text), limits);
      },
      device, arg<Path>("path"));
  registry.add(
      "query_local_device_file_info",
      [devices, limits](Text id, Path path) {
        return query_local_device_file_info(devices, std::move(id), std::move(path.text), limits);
      },
      device, arg<Path>("path"));
  registry.add(
      "read_local_device_image",
      [devices, limits](Text id, Path path) {
        return read_local_device_image(devices, std::move(id), std::move(path.text), limits);
      },
      device, arg<Path>("path"));
  registry.add(
      "local_device_power_action",
      [devices, limits](Text id, Text action) {
        return local_device_power_action(devices, std::move(id), std::move(action), limits);
      },
      device, arg<Text>("action"));
  // Takes no device id, since it works on the adb server through `devices.adb()` and not on one
  // phone.
  registry.add("restart_local_adb_server",
               [devices] { return restart_local_adb_server(devices.adb()); });
  registry.add(
      "convert_local_usb_to_wireless",
      [devices, limits](Text id) {
        return convert_local_usb_to_wireless(devices, std::move(id), limits);
      },
      device);
  registry.add("ai_eligible_devices", [devices] { return device::ai_eligible_devices(devices); });
  // The `limits` given at registration do not reach this query, nor ai_eligible_devices above;
  // changing them affects only the rows that capture them.
  registry.add(
      "local_device_adb_status",
      [devices](const Text& id) { return device::local_device_adb_status(devices, id); }, device);
  // The APK lies on the PC, so here the argument is turned into a filesystem path with path(),
  // unlike the phone paths above.
  registry.add(
      "install_apk_to_device",
      [devices, limits](Text id, const Path& apk) {
        return install_apk_to_device(devices, std::move(id), apk.path(), limits);
      },
      device, arg<Path>("apkPath"));
  // The flag is optional and is passed on as it came; upload_media_to_device turns an empty one
  // into false, so the default is kept in one place.
  registry.add(
      "upload_media_to_device",
      [devices, limits](Text id, Text name, Bytes bytes, std::optional<bool> safe) {
        return upload_media_to_device(devices, std::move(id), std::move(name), std::move(bytes),
                                      safe, limits);
      },
      device, arg<Text>("fileName"), arg<Bytes>("bytes"),
      arg<std::optional<bool>>("safeMediaName"));
  registry.add("adb_key_location", [devices] { return adb_key_location(devices.adb()); });
  // Both keys are plain byte vectors, so only the order of the descriptors tells the private one
  // from the public one. The replace flag is a plain bool and, unlike safeMediaName, has no empty
  // state to fall back from.
  registry.add(
      "import_adb_key",
      [devices](Bytes private_key, Bytes public_key, bool replace) {
        return import_adb_key(devices.adb(), std::move(private_key), std::move(public_key),
                              replace);
      },
      arg<Bytes>("privateKey"), arg<Bytes>("publicKey"), arg<bool>("replaceExisting"));
  // Nothing is captured because the file goes to the PC's Downloads folder and no phone takes
  // part. save_tool_file takes its arguments by value, so the moved name and bytes belong to the
  // call itself.
  registry.add(
      "save_tool_file",
      [](FileName name, Bytes bytes) {
        return save_tool_file(std::move(name.text), std::move(bytes));
      },
      arg<FileName>("fileName"), arg<Bytes>("bytes"));
  // Differs from the row above in more than the folder: a file already there is kept and a
  // numbered name is tried, whereas the Downloads save replaces it.
  registry.add(
      "save_tool_file_to_directory",
      [](const Path& directory, FileName name, Bytes bytes) {
        return save_tool_file_to_directory(directory.path(), std::move(name.text),
                                           std::move(bytes));
      },
      arg<Path>("directory"), arg<FileName>("fileName"), arg<Bytes>("bytes"));
  // The AppHandle parameter has no descriptor: it comes from the registry, not from the front end,
  // and gives access to the desktop dialogs.
  registry.add("pick_tool_folder",
               [](shell::AppHandle& app) { return pick_tool_folder(app.desktop()); });
  // A second name for the same folder picker; a change to one row has to be made in the other too
  // if they are to stay alike.
  registry.add("local_tools_pick_folder",
               [](shell::AppHandle& app) { return pick_tool_folder(app.desktop()); });
  registry.add("pick_apk_file", [](shell::AppHandle& app) { return pick_apk_file(app.desktop()); });
  registry.add(
      "write_system_clipboard_text",
      [](shell::AppHandle& app, const Text& text) {
        return write_system_clipboard_text(app.desktop(), text);
      },
      arg<Text>("text"));
  // The rows are added without looking at each outcome, so this status is the one place where the
  // caller learns of a failed registration.
  return registry.status();
}

} // namespace kavro::toolbox
