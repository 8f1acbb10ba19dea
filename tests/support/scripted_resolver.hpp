/*
 * Answers lookups from a table in memory that the test fills. Each lookup picks and counts its
 * answer under the mutex, then waits, fails or parses addresses from its own copy. A host must be
 * scripted before it is looked up, or the lookup ends in not_found.
 */
#pragma once

// A Resolver whose answers a test writes down: per host a list of answers used one per call
// (the last one repeats), each a list of addresses, a failure or a delay, and a count of calls.

#include "core/async/time.hpp"
#include "core/http/resolver.hpp"

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavro::testing {

class ScriptedResolver final : public http::Resolver {
public:
  struct Answer {
    std::vector<std::string> addresses;
    std::chrono::milliseconds delay{0};
    bool fails = false;
  };

  void script(const std::string& host, std::vector<Answer> answers) {
    std::lock_guard lock(mutex_);
    // Scripting a host again restarts its own count at 0, while total_ runs on.
    scripts_[host] = {std::move(answers), 0};
  }
  void answer(const std::string& host, std::vector<std::string> addresses) {
    script(host, {Answer{.addresses = std::move(addresses)}});
  }

  std::size_t calls(const std::string& host) const {
    std::lock_guard lock(mutex_);
    const auto found = scripts_.find(host);
    return found == scripts_.end() ? 0 : found->second.calls;
  }
  std::size_t total_calls() const {
    std::lock_guard lock(mutex_);
    return total_;
  }

  boost::asio::awaitable<http::ResolveResult>
  resolve(std::string host, std::uint16_t, std::chrono::milliseconds limit) const override {
    // A copy, so the lock is not held across the wait and script() may replace the list meanwhile.
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      // Counted before the search, so unscripted hosts add to the total too.
      ++total_;
      const auto found = scripts_.find(host);
      if (found == scripts_.end())
        co_return std::unexpected(http::ResolveFailure::not_found);
      Script& script = found->second;
      // With two answers, calls 0, 1 and 2 pick indexes 0, 1 and 1. An empty list throws
      // std::out_of_range.
      answer = script.answers.at(std::min(script.calls, script.answers.size() - 1));
      ++script.calls;
    }
    if (answer.delay.count() > 0) {
      // A delay of 500 ms under a limit of 100 ms gives timed_out, even when `fails` is set.
      const auto waited = co_await async::timeout(limit, async::sleep(answer.delay));
      if (!waited)
        co_return std::unexpected(http::ResolveFailure::timed_out);
    }
    if (answer.fails)
      co_return std::unexpected(http::ResolveFailure::not_found);
    std::vector<url::IpAddress> addresses;
    for (const std::string& text : answer.addresses) {
      const auto address = url::parse_ip_literal(text);
      if (!address)
        throw std::invalid_argument("scripted address is no IP literal: " + text);
      addresses.push_back(*address);
    }
    co_return addresses;
  }

private:
  struct Script {
    std::vector<Answer> answers;
    std::size_t calls = 0;
  };
  // Mutable because resolve() is const yet counts its calls.
  mutable std::mutex mutex_;
  mutable std::map<std::string, Script> scripts_;
  mutable std::size_t total_ = 0;
};

} // namespace kavro::testing
