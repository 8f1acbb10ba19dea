#include "core/process/process_tree.hpp"

#include "core/async/detail/thread_hints.hpp"
#include "core/process/detail/group_registry.hpp"
#include "core/process/detail/guardian.hpp"
#include "core/process/detail/orphan_reaper.hpp"
#include "core/process/detail/spawner.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kavro::process {
namespace {

using detail::GroupRegistry;

// Orphans are reaped when a SIGCHLD may have left one; this sweep catches them should other code
// of this program have taken SIGCHLD over, or should one signal have stood for two ends (a
// signal that arrives while another is pending is merged into it, and only the first child is
// named).
constexpr int kSweepIntervalMs = 5000;

// Read by the signal handlers, hence static storage and lock-free slots.
constinit GroupRegistry recorded_groups;
constinit std::atomic<int> child_signal_pipe{-1};
// Set when the pipe had no room for a signal's record: what it named is unknown.
constinit std::atomic<bool> child_signals_lost{false};
// A copy of this program forked by other code inherits the handlers and the record, but the
// groups are not its to kill.
constinit std::atomic<pid_t> tree_owner{0};
struct sigaction previous_child_action {};

void on_child_signal(int signal_number, siginfo_t* info, void* context) {
  int saved_errno = errno;
  // One write of a record below PIPE_BUF is never split or interleaved with another.
  const detail::ChildSignal signal{.pid = info != nullptr ? info->si_pid : 0,
                                   .code = info != nullptr ? info->si_code : 0};
  if (::write(child_signal_pipe.load(), &signal, sizeof signal) != sizeof signal)
    child_signals_lost.store(true);
  errno = saved_errno;
  if ((previous_child_action.sa_flags & SA_SIGINFO) != 0) {
    if (previous_child_action.sa_sigaction != nullptr) {
      previous_child_action.sa_sigaction(signal_number, info, context);
    }
  } else if (previous_child_action.sa_handler != SIG_DFL &&
             previous_child_action.sa_handler != SIG_IGN) {
    previous_child_action.sa_handler(signal_number);
  }
}

bool spawned_by_tree(pid_t pid) {
  return recorded_groups.contains(pid);
}

void kill_recorded_groups() {
  if (::getpid() == tree_owner.load())
    recorded_groups.kill_all();
}

void on_termination_signal(int signal_number) {
  kill_recorded_groups();
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigaction(signal_number, &action, nullptr);
  // Blocked while this handler runs; delivered with the default action when it returns.
  ::raise(signal_number);
}

int wait_exited(int pidfd, int options) {
  siginfo_t info{};
  return ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | options);
}

using Clock = std::chrono::steady_clock;

struct SpawnRequest {
  Command command;
  // Empty for a child nobody waits for.
  detail::SpawnDone done;
  // How long such a child may run.
  std::chrono::milliseconds unattended_limit{};
};

struct HeldSpawn {
  detail::SpawnGate* gate = nullptr;
  SpawnRequest request;
};

struct Detached {
  pid_t pid = -1;
  fs::UniqueFd pidfd;
  // When its group is killed: the limit of a child spawned unattended, until it is killed.
  std::optional<Clock::time_point> kill_at{};
};

class ProcessTree final : detail::GroupBook {
public:
  static std::expected<ProcessTree*, ProcessTreeError> instance() {
    // Never destroyed: its thread runs until the program ends.
    static const std::expected<ProcessTree*, ProcessTreeError> tree =
        []() -> std::expected<ProcessTree*, ProcessTreeError> {
      auto* created = new ProcessTree();
      if (auto started = created->start(); !started) {
        child_signal_pipe.store(-1); // its descriptor is about to close
        delete created;
        return std::unexpected(started.error());
      }
      return created;
    }();
    return tree;
  }

  void submit(SpawnRequest request) {
    {
      std::lock_guard lock(mutex_);
      spawns_.push_back(std::move(request));
      spawns_waiting_.store(true);
    }
    wake();
  }

  void reap_later(pid_t pid, fs::UniqueFd pidfd) {
    {
      std::lock_guard lock(mutex_);
      handed_over_.push_back({pid, std::move(pidfd)});
    }
    wake();
  }

  void release(pid_t group) { recorded_groups.remove(group); }

  void add_gate(detail::SpawnGate& gate) {
    std::lock_guard lock(mutex_);
    gates_.push_back(&gate);
  }

  void remove_gate(detail::SpawnGate& gate) {
    {
      std::lock_guard lock(mutex_);
      std::erase(gates_, &gate);
      std::erase_if(held_back_, [&](HeldSpawn& held) {
        if (held.gate != &gate)
          return false;
        spawns_.push_back(std::move(held.request));
        return true;
      });
      spawns_waiting_.store(true);
    }
    wake();
  }

private:
  ProcessTree() : guardian_(recorded_groups) {}

  std::expected<void, ProcessTreeError> start();
  ProcessResult<void> install_signal_handlers();
  void run();
  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wake_.get(), &one, sizeof one);
  }
  ProcessResult<detail::LaunchedChild> launch_recorded(const Command& command);
  void keep_unattended(const SpawnRequest& request);
  void spawn_waiting();
  void reap_ended_detached(const std::vector<pollfd>& polled);
  // Kills the groups of the unattended children whose limit has passed; gives the next limit.
  std::optional<Clock::time_point> kill_overdue();
  void replace_guardian();
  bool child_signals_may_leave_orphans();
  void sweep_orphans();

  // The guardian shares the record: it knows of a group as soon as it is on it.
  void record(pid_t group) noexcept override { recorded_groups.fill(reserved_slot_, group); }
  void forget() override { recorded_groups.clear(reserved_slot_); }

  detail::Guardian guardian_;
  // The last start of a guardian failed: none watches the groups until a start succeeds.
  bool unguarded_ = false;
  fs::UniqueFd wake_;
  fs::UniqueFd child_signal_read_;
  fs::UniqueFd child_signal_write_;
  std::mutex mutex_;
  std::deque<SpawnRequest> spawns_;
  std::atomic<bool> spawns_waiting_{false};
  std::vector<detail::SpawnGate*> gates_;
  std::vector<HeldSpawn> held_back_;
  std::vector<Detached> handed_over_;
  // Owned by the spawner thread.
  std::vector<Detached> detached_;
  std::size_t reserved_slot_ = 0;
};

std::expected<void, ProcessTreeError> ProcessTree::start() {
  using Stage = ProcessTreeError::Stage;
  const auto failed = [](Stage stage, ProcessError cause) {
    return std::unexpected(ProcessTreeError{stage, cause});
  };
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
    return failed(Stage::ownership, ProcessError::system(errno));
  tree_owner.store(::getpid());
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_)
    return failed(Stage::creation, ProcessError::system(errno));
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) != 0)
    return failed(Stage::creation, ProcessError::system(errno));
  child_signal_read_.reset(ends[0]);
  child_signal_write_.reset(ends[1]);
  if (int failure = recorded_groups.share(); failure != 0)
    return failed(Stage::creation, ProcessError::system(failure));
  if (auto installed = install_signal_handlers(); !installed)
    return failed(Stage::ownership, installed.error());
  if (auto guarded = guardian_.start(); !guarded)
    return failed(Stage::creation, guarded.error());
  try {
    std::thread([this] { run(); }).detach();
  } catch (const std::system_error& error) {
    return failed(Stage::creation, ProcessError::system(error.code().value()));
  }
  return {};
}

ProcessResult<void> ProcessTree::install_signal_handlers() {
  child_signal_pipe.store(child_signal_write_.get());
  struct sigaction child_action {};
  child_action.sa_sigaction = on_child_signal;
  child_action.sa_flags = SA_SIGINFO | SA_RESTART | SA_NOCLDSTOP;
  ::sigemptyset(&child_action.sa_mask);
  if (::sigaction(SIGCHLD, &child_action, &previous_child_action) != 0) {
    return fail(ProcessError::system(errno));
  }
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction current {};
    ::sigaction(signal_number, nullptr, &current);
    bool untouched = (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
    if (!untouched)
      continue;
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    ::sigemptyset(&action.sa_mask);
    if (::sigaction(signal_number, &action, nullptr) != 0)
      return fail(ProcessError::system(errno));
  }
  struct sigaction pipe_action {};
  ::sigaction(SIGPIPE, nullptr, &pipe_action);
  if ((pipe_action.sa_flags & SA_SIGINFO) == 0 && pipe_action.sa_handler == SIG_DFL) {
    ::signal(SIGPIPE, SIG_IGN);
  }
  if (std::atexit(kill_recorded_groups) != 0 || std::at_quick_exit(kill_recorded_groups) != 0) {
    return fail(ProcessError::system(ENOMEM));
  }
  return {};
}

void ProcessTree::run() {
  async::detail::name_this_thread("kavro-spawner");
  // Every child's start waits on this thread, and this thread waits for each child's exec: the
  // exec wakes it on the CPU where the new program goes on to load its libraries, and with a
  // slice of its own length it waited out that work (about 2 ms an adb command) before it took
  // the next spawn. Each child keeps the hint up to its exec, for it does this thread's work
  // meanwhile (with a slice of its own length it waited for a CPU that longer work held); its
  // program starts with the kernel's defaults.
  async::detail::ask_for_short_slices();
  const auto interval = std::chrono::milliseconds(kSweepIntervalMs);
  auto next_sweep = Clock::now() + interval;
  for (;;) {
    std::vector<pollfd> polled{{wake_.get(), POLLIN, 0},
                               {child_signal_read_.get(), POLLIN, 0},
                               {guardian_.end_signal(), POLLIN, 0}};
    for (const auto& detached : detached_)
      polled.push_back({detached.pidfd.get(), POLLIN, 0});
    const auto next_kill = kill_overdue();
    const auto wake_at = next_kill ? std::min(*next_kill, next_sweep) : next_sweep;
    const auto until_wake =
        std::chrono::ceil<std::chrono::milliseconds>(wake_at - Clock::now()).count();
    int ready =
        ::poll(polled.data(), polled.size(), static_cast<int>(std::max<long>(until_wake, 0)));
    if (ready < 0)
      continue;

    reap_ended_detached(polled);
    // A guardian that ended (someone killed it) is replaced at once; sharing the record, the new
    // one knows every group there is.
    if (polled[2].revents != 0)
      replace_guardian();
    if (polled[0].revents != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] ssize_t read = ::read(wake_.get(), &count, sizeof count);
      {
        std::lock_guard lock(mutex_);
        for (auto& detached : handed_over_)
          detached_.push_back(std::move(detached));
        handed_over_.clear();
      }
      spawn_waiting();
    }
    // The end of a child of our own costs no walk of every process of the system: with one per
    // adb command, the walks took this thread from the spawns waiting for it. The walk on a
    // clock stays, whatever else comes, for what a merged signal hid.
    const bool signalled = polled[1].revents != 0 && child_signals_may_leave_orphans();
    if (signalled || Clock::now() >= next_sweep) {
      sweep_orphans();
      next_sweep = Clock::now() + interval;
    }
  }
}

void ProcessTree::spawn_waiting() {
  std::deque<SpawnRequest> spawns;
  {
    std::lock_guard lock(mutex_);
    for (auto& request : spawns_) {
      const auto gate = std::find_if(gates_.begin(), gates_.end(), [&](detail::SpawnGate* held) {
        return held->keeps_back(request.command);
      });
      if (gate == gates_.end()) {
        spawns.push_back(std::move(request));
        continue;
      }
      held_back_.push_back({*gate, std::move(request)});
    }
    spawns_.clear();
    spawns_waiting_.store(false);
  }
  // The results go back once every spawn taken here has started: handing one back wakes the
  // thread its caller runs on, which often takes this thread's CPU, and the next spawn waited
  // for it. Each child runs meanwhile: only the hand-over of its handle waits.
  std::vector<std::pair<detail::SpawnDone, ProcessResult<Child>>> started;
  started.reserve(spawns.size());
  for (auto& request : spawns) {
    if (!request.done) {
      keep_unattended(request);
      continue;
    }
    auto launched = launch_recorded(request.command);
    if (!launched) {
      started.emplace_back(std::move(request.done), fail(launched.error()));
      continue;
    }
    started.emplace_back(
        std::move(request.done),
        detail::ChildAccess::make(std::move(*launched), request.command.kill_on_drop));
  }
  for (auto& [done, result] : started)
    done(std::move(result));
}

ProcessResult<detail::LaunchedChild> ProcessTree::launch_recorded(const Command& command) {
  // A group started while no guardian runs would outlive this program if it were killed.
  if (unguarded_)
    replace_guardian();
  auto slot = recorded_groups.reserve();
  if (!slot)
    return fail(ProcessError::spawn_failed(EAGAIN));
  reserved_slot_ = *slot;
  auto launched = detail::launch(command, *this);
  if (!launched) {
    recorded_groups.clear(*slot);
    return fail(launched.error());
  }
  return launched;
}

void ProcessTree::keep_unattended(const SpawnRequest& request) {
  auto launched = launch_recorded(request.command);
  if (!launched)
    return;
  // Its pipes, if it asked for any, have nobody to read or feed them: they close here.
  detached_.push_back(
      {launched->pid, std::move(launched->pidfd), Clock::now() + request.unattended_limit});
}

std::optional<Clock::time_point> ProcessTree::kill_overdue() {
  const auto now = Clock::now();
  std::optional<Clock::time_point> next;
  for (auto& detached : detached_) {
    if (!detached.kill_at)
      continue;
    if (*detached.kill_at <= now) {
      // The leader is not reaped before its end shows on its pidfd, so the group is still its.
      ::kill(-detached.pid, SIGKILL);
      detached.kill_at.reset();
      continue;
    }
    next = next ? std::min(*next, *detached.kill_at) : *detached.kill_at;
  }
  return next;
}

void ProcessTree::replace_guardian() {
  auto started = guardian_.start();
  if (started) {
    if (std::exchange(unguarded_, false))
      std::fprintf(stderr, "%.*s\n", static_cast<int>(detail::kGuardianReplacedLine.size()),
                   detail::kGuardianReplacedLine.data());
    return;
  }
  // Said once per loss: while the starts keep failing, each spawn tries again without a word.
  if (!std::exchange(unguarded_, true)) {
    std::fprintf(stderr, "%.*s%s\n", static_cast<int>(detail::kGuardianNotReplacedLine.size()),
                 detail::kGuardianNotReplacedLine.data(), started.error().text().c_str());
  }
}

void ProcessTree::reap_ended_detached(const std::vector<pollfd>& polled) {
  // `polled` lists the detached children after the three fixed entries, in the same order.
  std::size_t index = 3;
  std::erase_if(detached_, [&](Detached& detached) {
    if (polled[index++].revents == 0)
      return false;
    release(detached.pid);
    wait_exited(detached.pidfd.get(), WNOHANG);
    return true;
  });
}

bool ProcessTree::child_signals_may_leave_orphans() {
  bool may = child_signals_lost.exchange(false);
  std::array<detail::ChildSignal, 64> signals{};
  ssize_t got = 0;
  while ((got = ::read(child_signal_read_.get(), signals.data(), sizeof signals)) > 0) {
    const auto count = static_cast<std::size_t>(got) / sizeof(detail::ChildSignal);
    for (std::size_t i = 0; i < count && !may; ++i)
      may = detail::may_leave_orphan(signals[i], spawned_by_tree);
  }
  return may;
}

void ProcessTree::sweep_orphans() {
  pid_t guardian = guardian_.pid();
  // The walk reads every process of the system: a spawn asked for meanwhile is started as it
  // comes, not once every process has been looked at.
  auto reaped = detail::reap_adopted_orphans(spawned_by_tree, [this] {
    if (spawns_waiting_.load(std::memory_order_relaxed))
      spawn_waiting();
  });
  if (std::find(reaped.begin(), reaped.end(), guardian) != reaped.end())
    replace_guardian();
}

} // namespace

std::expected<void, ProcessTreeError> join_process_tree() {
  auto tree = ProcessTree::instance();
  if (!tree)
    return std::unexpected(tree.error());
  return {};
}

void kill_all_children() noexcept {
  kill_recorded_groups();
}

namespace detail {

void submit_spawn(Command command, SpawnDone done) {
  auto tree = ProcessTree::instance();
  if (!tree) {
    done(fail(tree.error().cause));
    return;
  }
  (*tree)->submit({std::move(command), std::move(done)});
}

void submit_unattended_spawn(Command command, std::chrono::milliseconds limit) {
  if (auto tree = ProcessTree::instance())
    (*tree)->submit({std::move(command), {}, limit});
}

void add_spawn_gate(SpawnGate& gate) {
  if (auto tree = ProcessTree::instance())
    (*tree)->add_gate(gate);
}

void remove_spawn_gate(SpawnGate& gate) {
  if (auto tree = ProcessTree::instance())
    (*tree)->remove_gate(gate);
}

std::size_t recorded_group_count() {
  return recorded_groups.count();
}

void release_group(pid_t group) {
  if (auto tree = ProcessTree::instance())
    (*tree)->release(group);
}

void reap_when_exited(pid_t pid, fs::UniqueFd pidfd) {
  if (auto tree = ProcessTree::instance())
    (*tree)->reap_later(pid, std::move(pidfd));
}

} // namespace detail
} // namespace kavro::process
