#include "shell/commands/job_registration.hpp"

#include <mutex>
#include <utility>

namespace kavro::shell {

struct JobRegistration::Hold {
  std::mutex mutex;
  StoreOrder::Turn turn;
};

JobRegistration::JobRegistration(StoreOrder::Turn turn) : hold_(std::make_shared<Hold>()) {
  hold_->turn = std::move(turn);
}

void JobRegistration::done() const {
  if (!hold_)
    return;
  StoreOrder::Turn ended;
  {
    std::lock_guard lock(hold_->mutex);
    ended = std::move(hold_->turn);
  }
  // The turn ends here, off the lock: the commands it lets go may start on this thread.
}

} // namespace kavro::shell
