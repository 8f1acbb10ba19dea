#pragma once

// The shell's side of the IPC bridge: every call of the web front end enters here, on the thread
// that delivers it. A call that does not come from the main frame of the application's own page
// is refused before anything else looks at it; the rest pass the command gate and then the
// dispatcher, and a name that is no command is rejected with "Command X not found".

#include "shell/commands/detail/isolation_gate.hpp"
#include "shell/commands/dispatcher.hpp"
#include "shell/commands/invocation.hpp"

#include <string>
#include <string_view>

namespace kavro::shell {

// The answer to a call from any other frame or origin. No command of it runs.
inline constexpr std::string_view kForeignSenderRefused =
    "IPC is accepted only from the main frame of the application's own page";

// "Command X not found"
std::string command_not_found(std::string_view name);

struct BridgeOptions {
  // The serialised origin of the application's page ("scheme://host[:port]"), compared byte for
  // byte. Empty refuses every call.
  std::string app_origin;
  EndpointCheck endpoint_present = adb_endpoint_recorded;
};

class CommandBridge {
public:
  CommandBridge(Dispatcher dispatcher, BridgeOptions options)
      : dispatcher_(dispatcher), options_(std::move(options)) {}

  // Answers every invocation exactly once, now or from its task.
  void invoke(Invocation invocation) const;

private:
  [[nodiscard]] bool from_app_page(const InvocationSender& sender) const;

  Dispatcher dispatcher_;
  BridgeOptions options_;
};

} // namespace kavro::shell
