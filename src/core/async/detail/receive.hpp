#pragma once

#include "core/async/detail/wait_many.hpp"

#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <expected>
#include <optional>

namespace kavro::async::detail {

// The receiving side of every channel speaks this protocol, which select() uses too: poll()
// takes what a receive would return if that is available now, and ready() waits until poll()
// may succeed without taking anything, so cancelling it never loses a value; ready_check() is the
// same wait as a queue and a check, for select() to wait on several sources at once.
template <class Source>
concept Pollable = requires(Source& source) {
  typename Source::output_type;
  { source.poll() } -> std::same_as<std::optional<typename Source::output_type>>;
  { source.ready() } -> std::same_as<boost::asio::awaitable<void>>;
  { source.ready_check() } -> std::same_as<ReadyCheck>;
};

template <Pollable Source>
boost::asio::awaitable<typename Source::output_type> receive(Source& source) {
  for (;;) {
    if (auto outcome = source.poll())
      co_return std::move(*outcome);
    co_await source.ready();
  }
}

// try_recv() for a source whose output holds either a value or the channel's end: nothing yet
// gives `empty`, the end gives `ended`.
template <class T, class Error, Pollable Source>
std::expected<T, Error> try_receive(Source& source, Error empty, Error ended) {
  auto outcome = source.poll();
  if (!outcome)
    return std::unexpected(empty);
  if (!*outcome)
    return std::unexpected(ended);
  return std::move(**outcome);
}

} // namespace kavro::async::detail
