#pragma once

// The word a command that starts a job gives the page's order: its job now stands in the job
// table where a cancel finds it, or never will. Until then the commands that act on jobs and
// were sent after it wait (StoreAccess::starts_job in command_table.hpp); they never wait for the
// job to end. The handler of such a command takes one (command_registry.hpp) and calls done()
// right after the job's registration, wherever that happens: in the handler, in a task of its
// own or on the blocking pool. A command that ends without calling it, refused, failed or
// dropped, lets them go as its last copy goes.

#include "shell/commands/store_order.hpp"

#include <memory>

namespace kavro::shell {

class JobRegistration {
public:
  // Tells nobody: a job started outside the page's commands.
  JobRegistration() = default;
  explicit JobRegistration(StoreOrder::Turn turn);

  // The job is registered, or never will be. Any thread, any copy; later calls do nothing. The
  // commands it lets go start before it returns, or are handed to their threads.
  void done() const;

private:
  struct Hold;
  std::shared_ptr<Hold> hold_;
};

} // namespace kavro::shell
