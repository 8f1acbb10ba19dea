#include "app/desktop_shell.hpp"

#include "adb/packaged_endpoint.hpp"
#include "adb/supervision.hpp"
#include "app/app_page.hpp"
#include "app/app_scheme.hpp"
#include "app/ipc_bridge.hpp"
#include "app/main_window.hpp"
#include "app/media_request_interceptor.hpp"
#include "app/qt_app_handle.hpp"
#include "app/qt_desktop.hpp"
#include "cloud/host_acceptance.hpp"
#include "cloud/host_service.hpp"
#include "core/async/task.hpp"
#include "core/json/writer.hpp"
#include "core/process/process_tree.hpp"
#include "host/signaling/relay_config.hpp"
#include "local/usb_tracker.hpp"
#include "program/program_commands.hpp"
#include "program/program_exit.hpp"
#include "shell/commands/command_bridge.hpp"
#include "shell/commands/dispatcher.hpp"
#include "shell/commands/shell_commands.hpp"
#include "shell/runtime_profile.hpp"
#include "shell/runtime_root.hpp"
#include "shell/startup/content_security_policy.hpp"
#include "shell/startup/startup_tasks.hpp"

#include <QApplication>
#include <QMetaObject>
#include <QPointer>
#include <QUrl>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <unistd.h>
#include <utility>

namespace kavro::app {
namespace {

// How long the single-instance listener waits for the main thread to bring the window forward
// before it tells the newcomer the window is on its way.
constexpr std::chrono::milliseconds kShowAnswerWait{1000};

QString to_qt(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString path_to_qt(const std::filesystem::path& path) {
  return QString::fromStdString(path.string());
}

// What the page shows of this run.
std::string shell_state_json(const std::filesystem::path& root,
                             const shell::media::MediaServer& server) {
  std::string text;
  json::Writer writer(text);
  writer.begin_object();
  writer.key("runtimeRoot");
  writer.string(root.string());
  writer.key("instanceAddress");
  writer.string(shell::built_in_runtime_profile().instance_address);
  writer.key("assetOrigin");
  writer.string(server.asset_origin());
  writer.key("mediaOrigin");
  writer.string(server.media_origin());
  writer.end_object();
  return text;
}

// Everything the shell creates; torn down in the order the web engine needs (pages before
// their profile) after the program has stopped (program/program_exit.hpp, where the whole exit
// order is written), so no job or task reaches a destroyed object. When the stop left a command
// or blocking work behind, the process ends at once (end_process_now) instead of tearing down
// what that work refers to.
class DesktopShell {
public:
  explicit DesktopShell(ShellInputs& inputs)
      : inputs_(inputs), runtime_(async::default_runtime()), app_handle_(desktop_),
        dispatcher_(inputs.context->registry, app_handle_, runtime_, serial_lane_),
        commands_(dispatcher_, shell::BridgeOptions{std::string(kAppOrigin)}) {}

  ~DesktopShell() {
    static_cast<void>(stop());
    app_handle_.set_bridge(nullptr);
    delete window_;
    delete page_;
    delete profile_;
  }

  Status setup_application();

  // Closes the window and stops the program (program::stop_program). False when a command or
  // blocking work never returned: it still refers to the shell and the program's context, so
  // the caller ends the process without tearing them down.
  [[nodiscard]] bool stop() {
    closing_->store(true);
    if (!stopped_) {
      desktop_.close();
      stopped_ = program::stop_program(serial_lane_, inputs_.running_command_grace);
    }
    return *stopped_;
  }

  // The end of a process whose stop left work behind: every child goes with it, and nothing is
  // torn down under that work.
  [[noreturn]] void end_process_now(int exit_code) { app_handle_.exit_now(exit_code); }

private:
  Status create_main_window(const std::filesystem::path& root);
  void start_startup_tasks();

  ShellInputs& inputs_;
  async::Runtime& runtime_;
  QtDesktop desktop_;
  QtAppHandle app_handle_;
  shell::SerialLane serial_lane_;
  shell::Dispatcher dispatcher_;
  shell::CommandBridge commands_;
  QWebEngineProfile* profile_ = nullptr;
  AppPage* page_ = nullptr;
  IpcBridge* bridge_ = nullptr;
  MainWindow* window_ = nullptr;
  // Set once the operator has agreed to close or the event loop has ended; read by the
  // single-instance listener's thread, which outlives the shell.
  std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<bool> stopped_;
};

Status DesktopShell::create_main_window(const std::filesystem::path& root) {
  const shell::media::MediaServer& server = *inputs_.media_server;
  const std::filesystem::path data = root / "cache/webview";
  profile_ = new QWebEngineProfile(QStringLiteral("kavro"));
  profile_->setPersistentStoragePath(path_to_qt(data));
  profile_->setCachePath(path_to_qt(data / "cache"));
  const QString policy =
      to_qt(shell::content_security_policy({server.asset_origin(), server.media_origin(),
                                            shell::built_in_runtime_profile().server_url}));
  profile_->installUrlSchemeHandler(QByteArray(kAppScheme.data(), kAppScheme.size()),
                                    new AppSchemeHandler(policy, profile_));
  profile_->setUrlRequestInterceptor(new MediaRequestInterceptor(
      {server.asset_port(), server.media_port(), QByteArray::fromStdString(server.secret())},
      profile_));

  page_ = new AppPage(profile_, nullptr);
  bridge_ = new IpcBridge(commands_, to_qt(shell_state_json(root, server)), page_);
  bridge_->attach(page_);
  app_handle_.set_bridge(bridge_);
  auto* channel = new QWebChannel(page_);
  channel->registerObject(QStringLiteral("kavro"), bridge_);
  page_->setWebChannel(channel);

  window_ = new MainWindow(inputs_.context->configuration.main_window, page_, desktop_,
                           [closing = closing_] { closing->store(true); });
  window_->show();
  page_->load(
      QUrl(to_qt(kAppOrigin) + "/" + to_qt(inputs_.context->configuration.main_window.page)));
  return {};
}

void DesktopShell::start_startup_tasks() {
  if (adb::packaged_adb_endpoint(program::program_private_adb())) {
    std::vector<shell::DeviceRuntimeStep> steps{
        [](shell::AppHandle&) -> boost::asio::awaitable<Status> {
          co_return co_await adb::ensure_private_adb_server(program::program_private_adb());
        },
        [](shell::AppHandle&) -> boost::asio::awaitable<Status> {
          co_return co_await cloud::start_configured_host_service(program::program_host_context(),
                                                                  async::default_runtime());
        },
        [](shell::AppHandle& app) -> boost::asio::awaitable<Status> {
          co_return local::start_usb_device_tracker(app, program::program_local_context());
        }};
    async::spawn(runtime_, shell::start_device_runtime(app_handle_, std::move(steps),
                                                       shell::runtime_root_slot()))
        .detach();
  }
  const shell::SelfTestSwitches switches = shell::read_self_test_switches(inputs_.arguments);
  const std::int64_t pid = ::getpid();
  if (switches.host_zero_acceptance) {
    async::spawn(runtime_, shell::run_host_zero_acceptance(
                               app_handle_,
                               [](shell::AppHandle& app) {
                                 return cloud::run_host_acceptance(app,
                                                                   program::program_host_context());
                               },
                               {inputs_.host_acceptance_delay, &shell::runtime_root_slot(), pid}))
        .detach();
  }
  if (switches.isolation_smoke_test) {
    async::spawn(runtime_,
                 shell::run_isolation_smoke_test(app_handle_, {inputs_.isolation_smoke_delay,
                                                               &shell::runtime_root_slot(), pid}))
        .detach();
  }
}

Status DesktopShell::setup_application() {
  // Dropping the listener closes it, so every failure below leaves the address free.
  std::unique_ptr<shell::InstanceListener> listener = std::move(inputs_.listener);
  if (inputs_.context->configuration.identifier != shell::built_in_runtime_profile().identifier) {
    return fail(kWrongIdentifier);
  }
  auto root = shell::runtime_root();
  if (!root)
    return fail(std::move(root.error()));
  if (auto created = create_main_window(*root); !created)
    return created;
  // Every device command looks ids up in the map, so an unreadable map stops the start.
  if (auto loaded = program::program_local_devices().load_map(); !loaded)
    return loaded;
  // The operator finds the commented relay.ini before the host service first reads it.
  if (auto relays = host::prepare_relay_config(*root); !relays)
    return relays;

  if (auto joined = process::join_process_tree(); !joined) {
    return fail(std::string(joined.error().stage == process::ProcessTreeError::Stage::creation
                                ? kJobCreationFailed
                                : kProcessTreeFailed));
  }

  QPointer<MainWindow> window(window_);
  auto on_show = [window, closing = closing_]() -> shell::ShowAnswer {
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr || closing->load())
      return shell::ShowAnswer::closing;
    // The main thread says whether it brought the window forward; the listener waits a moment
    // for that, since a program that is closing must tell the newcomer so.
    auto shown = std::make_shared<std::promise<bool>>();
    std::future<bool> answer = shown->get_future();
    const bool queued = QMetaObject::invokeMethod(
        application,
        [window, closing, shown] {
          const bool forward = window && !closing->load();
          if (forward)
            window->bring_forward();
          shown->set_value(forward);
        },
        Qt::QueuedConnection);
    if (!queued)
      return shell::ShowAnswer::closing;
    if (answer.wait_for(kShowAnswerWait) == std::future_status::ready)
      return answer.get() ? shell::ShowAnswer::shown : shell::ShowAnswer::closing;
    // A main thread that is busy brings the window forward when it gets there, unless it is
    // closing: then its event loop may never run the request.
    return closing->load() ? shell::ShowAnswer::closing : shell::ShowAnswer::shown;
  };
  // A failure here ends the start like any other set-up error: the shell is taken down in order.
  if (auto spawned = shell::spawn_single_instance_listener(std::move(*listener), on_show);
      !spawned) {
    return spawned;
  }

  start_startup_tasks();
  return {};
}

} // namespace

Result<int> run_desktop_shell(ShellInputs inputs) {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication application(*inputs.argc, inputs.argv);
  QApplication::setApplicationName(QStringLiteral("Kavro"));
  QApplication::setApplicationVersion(to_qt(shell::kAppVersion.to_string()));
  DesktopShell shell(inputs);
  if (auto ready = shell.setup_application(); !ready)
    return fail(std::move(ready.error()));
  const int exit_code = application.exec();
  if (!shell.stop())
    shell.end_process_now(exit_code);
  return exit_code;
}

void show_message_before_shell(int* argc, char** argv, const platform::MessageBox& message) {
  QApplication application(*argc, argv);
  QApplication::setApplicationName(QStringLiteral("Kavro"));
  QtDesktop().show_message(message);
}

} // namespace kavro::app
