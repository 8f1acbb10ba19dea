#pragma once

// What the transport's tests share: a runtime to run the transport's coroutines on, the viewer
// peer's offers and reading the sections of an answer.

#include "core/async/runtime.hpp"
#include "tests/core/async/support.hpp"
#include "tests/peers/viewer/viewer_peer.hpp"
#include "tests/support/waiting.hpp"
#include "webrtc/detail/peer_connection.hpp"
#include "webrtc/session_description.hpp"
#include "webrtc/transport_error.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavro::webrtc {

// Failures show the error as the program would.
inline void PrintTo(const TransportError& error, std::ostream* out) {
  *out << error.display();
}

} // namespace kavro::webrtc

namespace kavro::webrtc::testing {

using namespace std::chrono_literals;

// Short enough that no test sleeps through the real 5 s; loopback gathering completes in far less.
inline constexpr std::chrono::milliseconds kTestGathering = 2s;

using kavro::testing::kGenerousLimit;
using kavro::testing::kHang;

class TransportTest : public ::testing::Test {
protected:
  // Peers of an earlier test in the same process may still be stopping.
  void SetUp() override {
    ASSERT_TRUE(async::testing::eventually([] { return live_peer_connections() == 0; }));
  }

  template <class T> T run(boost::asio::awaitable<T> work) {
    return async::testing::block_on(runtime_, std::move(work));
  }

  async::Runtime runtime_{async::RuntimeOptions{2, 4}};
};

// The SDP of a JSON description.
inline std::string sdp_of(std::string_view description_json) {
  auto description = read_session_description(description_json);
  return description ? description->sdp : std::string();
}

// The lines of each media section ("m=" line first), in order.
inline std::vector<std::vector<std::string>> media_sections(const std::string& sdp) {
  std::vector<std::vector<std::string>> sections;
  std::size_t start = 0;
  while (start < sdp.size()) {
    auto end = sdp.find('\n', start);
    if (end == std::string::npos)
      end = sdp.size();
    std::string line = sdp.substr(start, end - start);
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.starts_with("m="))
      sections.emplace_back();
    if (!sections.empty() && !line.empty())
      sections.back().push_back(line);
    start = end + 1;
  }
  return sections;
}

inline bool has_line(const std::vector<std::string>& section, std::string_view line) {
  for (const auto& candidate : section) {
    if (candidate == line)
      return true;
  }
  return false;
}

inline std::size_t count_prefix(const std::vector<std::string>& section, std::string_view prefix) {
  std::size_t count = 0;
  for (const auto& line : section) {
    if (line.starts_with(prefix))
      ++count;
  }
  return count;
}

} // namespace kavro::webrtc::testing
