// kavro-invoke: the program's commands without its window, driven by JSON lines.
//
// Start-up is the program's own: the runtime root is fixed (a copy outside the checkout, run
// with XDG_DATA_HOME, gets a root of the caller's choosing) and the packaged ADB endpoint is
// recorded from vendor/ beside this executable and the local device map is loaded, but no ADB
// server, window or single-instance listener is started. Every module's commands are registered
// through the same list as the desktop program's (program/program_commands.hpp) and invoked through
// the real command bridge, as the front end's calls from the application's own page.
//
// Standard input, one JSON object a line:
//   {"id":ID,"command":NAME,"args":{...}}  dispatched at once; tasks overlap, serial commands
//                                         queue on the serial lane; "args" may be left out
//   {"dialog":PATH}  /  {"dialog":null}    the next file dialog, open or save, chooses PATH / is
//                                         cancelled
//   {"folder":PATH}  /  {"folder":null}    the same for the next folder dialog
// Standard output, one JSON object a line, in the order things happen:
//   {"id":ID,"ok":true|false,"value":VALUE}  the reply to ID (VALUE: the result, or the error
//                                            text as a string); ID echoed as it was sent
//   {"event":NAME,"payload":VALUE}           an event the commands sent to the front end
//   {"error":TEXT}                           an input line that is no request
// The runner ends with status 0 once standard input is closed and every reply has been
// written; a start-up failure is printed on standard error with status 1. A process-wide runtime
// that still runs its tasks and timers while exit destroys the process's statics ends it with
// status 70 instead (see ExitWitness).

#include "adb/packaged_endpoint.hpp"
#include "core/async/runtime.hpp"
#include "core/async/runtime_stop.hpp"
#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "program/program_commands.hpp"
#include "program/program_exit.hpp"
#include "shell/commands/app_handle.hpp"
#include "shell/commands/command_bridge.hpp"
#include "shell/commands/dispatcher.hpp"
#include "shell/commands/serial_lane.hpp"
#include "shell/runtime_root.hpp"
#include "tests/peers/die_with_parent.hpp"
#include "tests/support/fake_desktop.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace {

using namespace kavro;

constexpr std::string_view kAppOrigin = "kavro-app://kavro";
// How long a command still running after the last reply may take at the end.
constexpr std::chrono::seconds kLeftoverCommandLimit{10};

// Writes whole lines, one writer at a time, and counts the replies still owed.
class Output {
public:
  void line(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::cout << text << '\n' << std::flush;
  }
  void expect_reply() {
    std::lock_guard lock(mutex_);
    ++owed_;
  }
  void reply(const std::string& id_json, const shell::Reply& reply) {
    std::string text = "{\"id\":" + id_json + ",\"ok\":" + (reply.ok ? "true" : "false") +
                       ",\"value\":" + reply.json + "}";
    std::lock_guard lock(mutex_);
    std::cout << text << '\n' << std::flush;
    --owed_;
    settled_.notify_all();
  }
  void wait_for_replies() {
    std::unique_lock lock(mutex_);
    settled_.wait(lock, [this] { return owed_ == 0; });
  }

private:
  std::mutex mutex_;
  std::condition_variable settled_;
  std::size_t owed_ = 0;
};

class InvokeAppHandle final : public shell::AppHandle {
public:
  explicit InvokeAppHandle(Output& output) : output_(output) {}

  Status emit(std::string_view event, std::string payload_json) override {
    std::string text = "{\"event\":";
    json::append_string(text, event);
    text += ",\"payload\":" + (payload_json.empty() ? std::string("null") : payload_json) + "}";
    output_.line(text);
    return {};
  }
  Status request_exit(int) override { return {}; }
  void exit_now(int exit_code) override {
    std::cout << std::flush;
    std::_Exit(exit_code);
  }
  platform::Desktop& desktop() override { return desktop_; }
  testing::FakeDesktop& fake_desktop() { return desktop_; }

private:
  Output& output_;
  testing::FakeDesktop desktop_;
};

void error_line(Output& output, std::string_view text) {
  std::string line = "{\"error\":";
  json::append_string(line, text);
  output.line(line + "}");
}

// A dialog answer: a path, or null for a cancelled dialog.
bool is_dialog_answer(const json::Value& value) {
  return value.is_null() || value.is_string();
}

void handle_line(const std::string& line, const shell::CommandBridge& bridge, Output& output,
                 InvokeAppHandle& app) {
  auto request = json::parse(line);
  if (!request || !request->is_object()) {
    error_line(output, "not a JSON object");
    return;
  }
  if (const json::Value* dialog = json::find_member(*request, "dialog")) {
    if (!is_dialog_answer(*dialog))
      return error_line(output, "dialog takes a path or null");
    std::optional<std::filesystem::path> chosen;
    if (dialog->is_string())
      chosen = dialog->get<std::string>();
    app.fake_desktop().answer_file_dialog(std::move(chosen));
    return;
  }
  if (const json::Value* folder = json::find_member(*request, "folder")) {
    if (!is_dialog_answer(*folder))
      return error_line(output, "folder takes a path or null");
    std::optional<std::filesystem::path> chosen;
    if (folder->is_string())
      chosen = folder->get<std::string>();
    app.fake_desktop().answer_folder(chosen);
    return;
  }
  const json::Value* id = json::find_member(*request, "id");
  const json::Value* command = json::find_member(*request, "command");
  const json::Value* args = json::find_member(*request, "args");
  if (id == nullptr || command == nullptr || !command->is_string() ||
      (args != nullptr && !args->is_object())) {
    error_line(output, "a request needs an id, a command name and an args object");
    return;
  }
  const std::string id_json = json::write_compact(*id);
  shell::Invocation invocation;
  invocation.command = command->get<std::string>();
  invocation.payload =
      shell::Payload::json_text(args != nullptr ? json::write_compact(*args) : "{}");
  invocation.sender = shell::InvocationSender{std::string(kAppOrigin), true};
  invocation.reply = [&output, id_json](shell::Reply reply) { output.reply(id_json, reply); };
  output.expect_reply();
  bridge.invoke(std::move(invocation));
}

// Stands for the statics that exit destroys, which the program's tasks refer to: a task of the
// process-wide runtime looks at it on a timer. A runtime stopped before main returns has ended
// that task first. One left running into exit, or destroyed by exit after the statics, would
// still run it while the witness goes, and then its other tasks and timers on what is gone: the
// witness waits for the task to see it go and ends the process with kRanIntoExit.
class ExitWitness {
public:
  static constexpr int kRanIntoExit = 70;

  // Made after the runtime, so that exit destroys it before anything the runtime holds.
  static void arm(async::Runtime& runtime) { static ExitWitness witness(runtime); }

private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool destroyed = false;
    bool task_gone = false;
  };

  // Marks the task gone however its frame ends: at its end or when an abort unwinds it.
  struct TaskEnd {
    Shared* shared;
    ~TaskEnd() {
      {
        std::lock_guard lock(shared->mutex);
        shared->task_gone = true;
      }
      shared->changed.notify_all();
    }
  };

  explicit ExitWitness(async::Runtime& runtime) { async::spawn(runtime, watch(shared_)).detach(); }
  ~ExitWitness() {
    std::unique_lock lock(shared_->mutex);
    shared_->destroyed = true;
    shared_->changed.notify_all();
    shared_->changed.wait(lock, [this] { return shared_->task_gone; });
  }

  static boost::asio::awaitable<void> watch(Shared* shared) {
    const TaskEnd end{shared};
    for (;;) {
      co_await async::sleep_until(async::Clock::now() + std::chrono::milliseconds(10));
      std::lock_guard lock(shared->mutex);
      if (shared->destroyed) {
        std::cerr << "kavro-invoke: the runtime still ran tasks while exit destroyed statics\n"
                  << std::flush;
        std::_Exit(kRanIntoExit);
      }
    }
  }

  // Never freed: the task may look at it until the process ends.
  Shared* const shared_ = new Shared;
};

} // namespace

int main() {
  kavro::peers::die_with_parent();
  const async::DefaultRuntimeStop stop_runtime;
  const auto initialize_adb = [](const std::filesystem::path& root,
                                 const std::filesystem::path& adb) {
    return adb::initialize_packaged_adb_endpoint(root, adb, program::program_private_adb());
  };
  if (auto started = shell::initialize_runtime(shell::process_runtime_inputs(initialize_adb));
      !started) {
    std::cerr << shell::kIsolationFailedPrefix << started.error().message << '\n';
    return 1;
  }
  shell::CommandRegistry registry;
  if (auto registered = program::register_program_commands(registry); !registered) {
    std::cerr << registered.error().message << '\n';
    return 1;
  }
  // As the desktop program's start: the device commands look their ids up in the stored map.
  if (auto loaded = program::program_local_devices().load_map(); !loaded) {
    std::cerr << loaded.error().message << '\n';
    return 1;
  }
  Output output;
  InvokeAppHandle app(output);
  async::Runtime& runtime = async::default_runtime();
  ExitWitness::arm(runtime);
  shell::SerialLane lane;
  const shell::CommandBridge bridge(shell::Dispatcher(registry, app, runtime, lane),
                                    shell::BridgeOptions{std::string(kAppOrigin)});
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos)
      continue;
    handle_line(line, bridge, output, app);
  }
  output.wait_for_replies();
  // Every reply is in, so the lane is idle: the limit only bounds a command gone astray.
  if (!program::stop_program(lane, kLeftoverCommandLimit))
    std::_Exit(0);
  return 0;
}
