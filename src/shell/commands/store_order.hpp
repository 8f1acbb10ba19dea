#pragma once

// The page's order per store. The page sends its commands one after another and expects each to
// see what the commands before it did to the same store: a load after a save loads what was
// saved, a snapshot after a settings change shows the new folder, whether each of them runs
// inline, on the serial lane or as a task. Every command that reads or changes a store enters
// here, on the thread that delivers invocations and so in the order the page sent them, and
// starts when the commands before it that it must not overtake have answered (see StoreAccess
// in command_table.hpp); its turn ends when it has answered. A command that starts a job holds
// only the commands that act on jobs, and only until its job is registered (job_registration.hpp),
// so a cancel finds every job the page sent before it and never waits for one to end. A command
// of no store never waits.
//
// Nothing here blocks: a command that has to wait is started later by whichever thread ends the
// last turn it waited for.

#include "shell/commands/command_table.hpp"

#include <cstdint>
#include <functional>
#include <memory>

namespace kavro::shell {

class StoreOrder {
  struct State;

public:
  // A started command's hold on its stores; dropping it (however the command ended, answered,
  // abandoned or dropped unrun) lets the commands behind it start.
  class Turn {
  public:
    Turn() = default;
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&& other) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();

  private:
    friend class StoreOrder;
    Turn(std::shared_ptr<State> state, std::uint64_t ticket)
        : state_(std::move(state)), ticket_(ticket) {}

    std::shared_ptr<State> state_;
    std::uint64_t ticket_ = 0;
  };

  // How a command begins, with its turn: `waited` is false when it starts inside enter(), on the
  // delivering thread, and true when it starts later on the thread that let it go.
  using Start = std::move_only_function<void(Turn turn, bool waited)>;

  StoreOrder();
  StoreOrder(const StoreOrder&) = delete;
  StoreOrder& operator=(const StoreOrder&) = delete;
  ~StoreOrder();

  // Queues a command that uses `stores` behind the earlier ones it must not overtake, and starts
  // it at once when there are none. Once closed, `start` is dropped unrun.
  void enter(const StoreUses& stores, Start start);

  // Takes no further command and drops the waiting ones unstarted; the started ones finish.
  void close();

private:
  std::shared_ptr<State> state_;
};

} // namespace kavro::shell
