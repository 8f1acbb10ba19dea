#include "shell/commands/store_order.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace kavro::shell {

namespace {

bool uses_any_store(const StoreUses& stores) {
  return std::ranges::any_of(stores, [](const StoreUse& use) { return use.store != Store::none; });
}

// Whether a command that uses a store with `later` must not start before an earlier command of
// the same store, which uses it with `earlier` and has `started` or not. The earlier command is
// still in the order: its turn has not ended.
bool held_back(StoreAccess later, StoreAccess earlier, bool started) {
  // A job stays in the order until it is registered, for the commands that act on jobs only.
  if (later == StoreAccess::acts_on_job)
    return earlier == StoreAccess::starts_job;
  if (earlier == StoreAccess::acts_on_job || (earlier == StoreAccess::starts_job && started))
    return false;
  return later == StoreAccess::changes || earlier == StoreAccess::changes;
}

// Whether a started command keeps its turn: a reader or a changer until it has answered, a job
// until it is registered. Other long work and the commands that act on jobs leave as they start.
bool keeps_turn(const StoreUses& stores) {
  return std::ranges::any_of(stores, [](const StoreUse& use) {
    return use.store != Store::none && use.access != StoreAccess::starts_after &&
           use.access != StoreAccess::acts_on_job;
  });
}

} // namespace

struct StoreOrder::State : std::enable_shared_from_this<State> {
  struct Ticket {
    StoreUses stores;
    Start start;
    bool started = false;
  };
  // A started command to begin once the lock is let go.
  struct Begin {
    Start start;
    Turn turn;
  };

  std::mutex mutex;
  bool closed = false;
  std::uint64_t next_ticket = 1;
  // By arrival: a ticket's number is its place in the page's order. A ticket stays until its
  // turn ends; one that keeps no turn leaves as it starts.
  std::map<std::uint64_t, Ticket> tickets;

  // Whether the ticket may start: for each store it uses, no earlier ticket of that store holds
  // it back.
  bool may_start(std::uint64_t number, const Ticket& ticket) const {
    for (const StoreUse& use : ticket.stores) {
      if (use.store == Store::none)
        continue;
      for (const auto& [earlier_number, earlier] : tickets) {
        if (earlier_number >= number)
          break;
        const auto held = std::ranges::find(earlier.stores, use.store, &StoreUse::store);
        if (held != earlier.stores.end() && held_back(use.access, held->access, earlier.started))
          return false;
      }
    }
    return true;
  }

  // Marks every ticket that may start now as started, in the page's order, and hands them out.
  // A ticket that keeps no turn leaves at once, and the tickets behind it are looked at without
  // it.
  std::vector<Begin> take_startable() {
    std::vector<Begin> begins;
    for (auto it = tickets.begin(); it != tickets.end();) {
      auto& [number, ticket] = *it;
      if (ticket.started || !may_start(number, ticket)) {
        ++it;
        continue;
      }
      ticket.started = true;
      if (keeps_turn(ticket.stores)) {
        begins.push_back({std::move(ticket.start), Turn(shared_from_this(), number)});
        ++it;
      } else {
        begins.push_back({std::move(ticket.start), Turn()});
        it = tickets.erase(it);
      }
    }
    return begins;
  }

  void end_turn(std::uint64_t number) {
    std::vector<Begin> begins;
    {
      std::lock_guard lock(mutex);
      tickets.erase(number);
      if (!closed)
        begins = take_startable();
    }
    for (Begin& begin : begins)
      begin.start(std::move(begin.turn), true);
  }
};

StoreOrder::Turn::Turn(Turn&& other) noexcept
    : state_(std::move(other.state_)), ticket_(std::exchange(other.ticket_, 0)) {}

StoreOrder::Turn& StoreOrder::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    Turn ended(std::move(*this));
    state_ = std::move(other.state_);
    ticket_ = std::exchange(other.ticket_, 0);
  }
  return *this;
}

StoreOrder::Turn::~Turn() {
  if (state_)
    state_->end_turn(ticket_);
}

StoreOrder::StoreOrder() : state_(std::make_shared<State>()) {}

StoreOrder::~StoreOrder() {
  close();
}

void StoreOrder::enter(const StoreUses& stores, Start start) {
  if (!uses_any_store(stores)) {
    start(Turn(), false);
    return;
  }
  std::vector<State::Begin> begins;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed)
      return;
    const std::uint64_t number = state_->next_ticket++;
    state_->tickets.emplace(number, State::Ticket{stores, std::move(start)});
    // Only the new ticket can have become free to start: the others were looked at when the
    // turns they wait for last changed.
    begins = state_->take_startable();
  }
  for (State::Begin& begin : begins)
    begin.start(std::move(begin.turn), false);
}

void StoreOrder::close() {
  std::vector<Start> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    for (auto it = state_->tickets.begin(); it != state_->tickets.end();) {
      if (it->second.started) {
        ++it;
        continue;
      }
      dropped.push_back(std::move(it->second.start));
      it = state_->tickets.erase(it);
    }
  }
  // Destroyed off the lock: what a dropped command holds may end turns of its own as it goes.
  dropped.clear();
}

} // namespace kavro::shell
