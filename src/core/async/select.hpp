#pragma once

// Waits for the first of several branches and returns its output, tagged by the branch's position
// in a std::variant. A branch is either a receiving end of a channel (passed by reference: an
// mpsc, oneshot or broadcast receiver gives what its recv() gives, a watch receiver what
// changed() gives) or any awaitable (passed by value; a void one gives std::monostate).
//
// Each round polls every branch, starting at a randomly chosen one, so that a branch that is
// always ready cannot starve the others. Channel branches are polled in place, so a channel that
// loses keeps its value. Awaitables run as child tasks for the whole select; the losers are
// aborted and have ended when select returns (what a loser produced meanwhile is dropped). An
// exception from an awaitable branch comes out of the select. Between rounds the select waits on
// every branch at once in its own coroutine (a channel's readers, a child's end): a branch that
// merely loses a round costs no task and no exception.

#include "core/async/detail/receive.hpp"
#include "core/async/detail/task_state.hpp"
#include "core/async/detail/wait_many.hpp"

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kavro::async {
namespace detail {

// A uniformly chosen index below `count`.
std::size_t random_start(std::size_t count);

template <Pollable Source> class PollBranch {
public:
  using output_type = typename Source::output_type;

  explicit PollBranch(Source& source) noexcept : source_(&source) {}

  void start(const boost::asio::any_io_executor&) {}
  std::optional<output_type> poll() { return source_->poll(); }
  ReadyCheck ready_check() const { return source_->ready_check(); }
  std::shared_ptr<TaskCore> child() const { return nullptr; }

private:
  Source* source_;
};

template <class T> class ChildBranch {
public:
  using output_type = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  explicit ChildBranch(boost::asio::awaitable<T> work) noexcept : work_(std::move(work)) {}

  void start(const boost::asio::any_io_executor& strand) {
    child_ = launch(strand, std::move(work_));
  }

  std::optional<output_type> poll() {
    switch (child_->status()) {
    case TaskStatus::running:
      return std::nullopt;
    case TaskStatus::failed:
      std::rethrow_exception(child_->failure());
    case TaskStatus::aborted:
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    case TaskStatus::finished:
      break;
    }
    if constexpr (std::is_void_v<T>) {
      return std::monostate{};
    } else {
      return child_->take();
    }
  }

  ReadyCheck ready_check() const { return child_->end_check(); }
  std::shared_ptr<TaskCore> child() const { return child_; }

private:
  boost::asio::awaitable<T> work_;
  std::shared_ptr<TaskState<T>> child_;
};

template <class Branch> struct BranchOf;

template <Pollable Source> struct BranchOf<Source&> { using type = PollBranch<Source>; };

template <class T> struct BranchOf<boost::asio::awaitable<T>> { using type = ChildBranch<T>; };

template <class Branch> using branch_t = typename BranchOf<Branch>::type;

template <class Branch> inline constexpr bool is_child_branch = false;
template <class T> inline constexpr bool is_child_branch<ChildBranch<T>> = true;

template <class Output, std::size_t I, class Arms> std::optional<Output> poll_one(Arms& arms) {
  auto outcome = std::get<I>(arms).poll();
  if (!outcome)
    return std::nullopt;
  return Output(std::in_place_index<I>, std::move(*outcome));
}

template <class Output, class Arms, std::size_t... I>
std::optional<Output> poll_at(Arms& arms, std::size_t index, std::index_sequence<I...>) {
  std::optional<Output> outcome;
  (void)((index == I ? (outcome = poll_one<Output, I>(arms), true) : false) || ...);
  return outcome;
}

} // namespace detail

template <class... Branches>
boost::asio::awaitable<std::variant<typename detail::branch_t<Branches>::output_type...>>
select(Branches&&... branches) {
  namespace asio = boost::asio;
  static_assert(sizeof...(Branches) > 0, "select needs a branch");
  using Output = std::variant<typename detail::branch_t<Branches>::output_type...>;
  constexpr std::size_t count = sizeof...(Branches);

  std::tuple<detail::branch_t<Branches>...> arms(
      detail::branch_t<Branches>(std::forward<Branches>(branches))...);
  // Only child tasks need a strand of their own; channel branches are polled in place, and a
  // select of nothing else runs once per value of a busy stream.
  constexpr bool has_children = (detail::is_child_branch<detail::branch_t<Branches>> || ...);
  if constexpr (has_children) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    std::apply([&](auto&... arm) { (arm.start(strand), ...); }, arms);
  }

  std::optional<Output> winner;
  std::exception_ptr error;
  try {
    for (;;) {
      const std::size_t start = detail::random_start(count);
      for (std::size_t step = 0; step < count && !winner; ++step) {
        winner = detail::poll_at<Output>(arms, (start + step) % count,
                                         std::index_sequence_for<Branches...>{});
      }
      if (winner)
        break;
      const std::array<detail::ReadyCheck, count> checks = std::apply(
          [](auto&... arm) { return std::array<detail::ReadyCheck, count>{arm.ready_check()...}; },
          arms);
      co_await detail::wait_any_ready(checks);
    }
  } catch (...) {
    error = std::current_exception();
  }

  if constexpr (has_children) {
    std::vector<std::shared_ptr<detail::TaskCore>> children;
    std::apply(
        [&](auto&... arm) { ((arm.child() ? children.push_back(arm.child()) : void()), ...); },
        arms);
    if (!children.empty()) {
      const bool throws = co_await asio::this_coro::throw_if_cancelled();
      co_await asio::this_coro::throw_if_cancelled(false);
      co_await detail::stop_children(std::move(children));
      co_await asio::this_coro::throw_if_cancelled(throws);
    }
  }
  if (error)
    std::rethrow_exception(error);
  co_return std::move(*winner);
}

} // namespace kavro::async
