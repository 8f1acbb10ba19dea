#pragma once

// The desktop shell: the Qt application, its main window with the web view and the IPC bridge,
// the set-up that runs once before the event loop, and the event loop itself.

#include "app/app_context.hpp"
#include "core/result.hpp"
#include "platform/desktop.hpp"
#include "shell/media_server/media_server.hpp"
#include "shell/startup/single_instance.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kavro::app {

// How long the command running on the serial lane may take to end once the program closes: a
// command that has not returned by then (a disk or a tool that hangs) is left behind, and the
// process ends without it.
inline constexpr std::chrono::milliseconds kRunningCommandGrace{2000};

struct ShellInputs {
  int* argc = nullptr;
  char** argv = nullptr;
  // The command-line arguments after the program's name, as the process received them.
  std::vector<std::string> arguments;
  AppContext* context = nullptr;
  shell::media::MediaServer* media_server = nullptr;
  // Taken by the set-up, which hands it to the listener thread; closed when the set-up fails.
  std::unique_ptr<shell::InstanceListener> listener;
  std::chrono::milliseconds host_acceptance_delay;
  std::chrono::milliseconds isolation_smoke_delay;
  std::chrono::milliseconds running_command_grace = kRunningCommandGrace;
};

// Runs the shell on the calling (main) thread until the application exits: the exit code of
// the event loop, or the set-up's error (the caller reports it and ends with status 101).
Result<int> run_desktop_shell(ShellInputs inputs);

// Shows `message` in a box of its own and waits until the operator closes it, for a start that
// ends before the shell runs: the Qt application lives only as long as the box.
void show_message_before_shell(int* argc, char** argv, const platform::MessageBox& message);

} // namespace kavro::app
