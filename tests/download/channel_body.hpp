#pragma once

// A media body the test feeds: pieces, or a read failure, through a channel; the body ends once
// the channel's last sender is gone.

#include "core/async/mpsc.hpp"
#include "download/net/media_response.hpp"

#include <cstddef>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kavro::download::testing {

using BodyPiece = Result<std::string>;

class ChannelBody final : public MediaBody {
public:
  explicit ChannelBody(async::mpsc::Receiver<BodyPiece> pieces) : pieces_(std::move(pieces)) {}

  boost::asio::awaitable<Result<bool>> read(std::string& piece) override {
    auto next = co_await pieces_.recv();
    if (!next)
      co_return false;
    if (!*next)
      co_return fail(next->error());
    piece = std::move(**next);
    co_return true;
  }

private:
  async::mpsc::Receiver<BodyPiece> pieces_;
};

// A body the test sends into while it is read.
inline std::pair<async::mpsc::Sender<BodyPiece>, MediaResponse>
response_fed_by_test(std::size_t capacity) {
  auto [sender, receiver] = async::mpsc::channel<BodyPiece>(capacity);
  MediaResponse response;
  response.status = 200;
  response.body = std::make_unique<ChannelBody>(std::move(receiver));
  return {std::move(sender), std::move(response)};
}

// A response whose body is these pieces, then its end.
inline MediaResponse response_of(const std::vector<BodyPiece>& pieces) {
  auto [sender, response] = response_fed_by_test(pieces.size() + 1);
  for (const BodyPiece& piece : pieces)
    EXPECT_TRUE(sender.try_send(piece));
  return std::move(response);
}

} // namespace kavro::download::testing
