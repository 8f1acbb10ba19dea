// The publish center as a process of its own, for the cases that kill it mid-transfer: the
// asset library of a runtime root, the private adb server of an endpoint folder, one phone in
// the device map, and the commands read from standard input.
//
//   publish_transfer_run ROOT ADB_ENDPOINT_ROOT ADB_PATH DEVICE_ID SERIAL
//
// Each input line is a command name, a blank and its JSON arguments; each answer is one line,
// "ok JSON" or "error JSON", in the order of the commands. The process runs until its input ends.
#include "adb/adb_command.hpp"
#include "adb/broker.hpp"
#include "adb/packaged_endpoint.hpp"
#include "adb/runner.hpp"
#include "adb/transport_registry.hpp"
#include "assets/asset_library.hpp"
#include "core/async/runtime.hpp"
#include "core/async/runtime_stop.hpp"
#include "core/clock.hpp"
#include "publish/publish_center.hpp"
#include "publish/publish_commands.hpp"
#include "shell/commands/dispatcher.hpp"
#include "shell/commands/serial_lane.hpp"
#include "shell/path_policy.hpp"
#include "shell/runtime_root.hpp"
#include "tests/peers/die_with_parent.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/fake_app_handle.hpp"
#include "tests/support/test_private_adb.hpp"

#include <future>
#include <iostream>
#include <string>

namespace {

using namespace kavro;

int fail_with(std::string_view what) {
  std::cerr << "publish_transfer_run: " << what << "\n";
  return 2;
}

shell::Reply dispatch_line(const shell::CommandRegistry& registry, shell::AppHandle& app,
                           async::Runtime& runtime, const std::string& line) {
  const auto blank = line.find(' ');
  std::promise<shell::Reply> replied;
  auto reply = replied.get_future();
  shell::Invocation call;
  call.command = line.substr(0, blank);
  call.payload =
      shell::Payload::json_text(blank == std::string::npos ? "{}" : line.substr(blank + 1));
  call.reply = [&replied](shell::Reply answer) { replied.set_value(std::move(answer)); };
  // A lane of the line's own: the line waits for its reply, so nothing ever queues behind it.
  shell::SerialLane lane;
  const shell::Dispatcher dispatcher(registry, app, runtime, lane);
  if (!dispatcher.dispatch_command(call))
    return shell::Reply::failure("not dispatched");
  return reply.get();
}

} // namespace

int main(int argc, char** argv) {
  kavro::peers::die_with_parent();
  const kavro::async::DefaultRuntimeStop stop_runtime;
  if (argc != 6)
    return fail_with("ROOT ADB_ENDPOINT_ROOT ADB_PATH DEVICE_ID SERIAL");
  const std::filesystem::path root = argv[1];
  const std::string device_id = argv[4];
  const std::string serial = argv[5];

  adb::PackagedAdbEndpointSlot endpoint_slot;
  if (auto initialized = adb::initialize_packaged_adb_endpoint(argv[2], argv[3], endpoint_slot);
      !initialized)
    return fail_with(initialized.error().message);
  if (auto registered =
          kavro::testing::test_private_adb().transports().register_device_transport(serial, 5038);
      !registered)
    return fail_with(registered.error().message);

  shell::RuntimeRootSlot root_slot;
  if (!root_slot.set(root))
    return fail_with("the runtime root is already set");
  async::Runtime runtime{async::RuntimeOptions{2, 6}};
  assets::AssetLibrarySettings library_settings;
  library_settings.root_slot = &root_slot;
  library_settings.path_policy = &shell::built_in_path_policy();
  library_settings.runtime = &runtime;
  library_settings.media_runtime = []() -> Result<std::filesystem::path> {
    return kavro::testing::vendor_dir() / "ffmpeg/ffmpeg";
  };
  library_settings.log = [](std::string_view line) { std::cerr << line << "\n"; };
  library_settings.clock = &system_clock();
  assets::AssetLibrary library(std::move(library_settings));

  adb::AdbCommandBroker broker{16};
  publish::PublishCenterSettings settings;
  settings.library = &library;
  settings.runtime = &runtime;
  settings.clock = &system_clock();
  settings.device_lookup = [device_id,
                            serial](std::string_view id) -> Result<std::optional<std::string>> {
    if (id == device_id)
      return std::optional<std::string>(serial);
    return std::optional<std::string>();
  };
  const std::filesystem::path adb_path = argv[3];
  settings.adb.adb_path = [adb_path]() -> Result<std::filesystem::path> { return adb_path; };
  settings.adb.private_adb = &kavro::testing::test_private_adb();
  settings.adb.push_command = [&endpoint_slot](std::filesystem::path requested,
                                               std::string serial_text) {
    return adb::async_endpoint_adb_command(*endpoint_slot.get(),
                                           kavro::testing::test_private_adb().transports(),
                                           std::move(requested), std::move(serial_text), {});
  };
  settings.adb.run = [&broker, &endpoint_slot](adb::AdbClient client, std::string serial_text,
                                               std::vector<std::string> args) {
    return adb::run_adb_for_serial(broker, endpoint_slot.get(), std::move(client),
                                   std::move(serial_text), std::move(args));
  };
  publish::PublishCenter center(std::move(settings));
  shell::CommandRegistry registry;
  if (auto registered = publish::register_publish_commands(registry, center); !registered)
    return fail_with(registered.error().message);

  kavro::testing::FakeAppHandle app;
  for (std::string line; std::getline(std::cin, line);) {
    const auto reply = dispatch_line(registry, app, runtime, line);
    std::cout << (reply.ok ? "ok " : "error ") << reply.json << std::endl;
  }
  return 0;
}
