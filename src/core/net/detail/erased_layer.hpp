#pragma once

// A stream's plain or TLS layer behind one type that the HTTP and WebSocket code is
// instantiated for: each read and write goes through a type-erased completion handler to the
// concrete layer, so the composed operations above it exist once and not once per layer.

#include "core/net/detail/stream_state.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <memory>
#include <vector>

namespace kavro::net::detail {

using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
using TeardownHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// Each takes the executor the handler was associated with before its type was erased: the
// layer's operations run their steps and complete there (a strand stays a strand).
void read_some(StreamState& state, boost::asio::mutable_buffer buffer,
               boost::asio::any_io_executor executor, IoHandler handler);
void write_some(StreamState& state, std::vector<boost::asio::const_buffer> buffers,
                boost::asio::any_io_executor executor, IoHandler handler);
void teardown_layer(boost::beast::role_type role, StreamState& state,
                    boost::asio::any_io_executor executor, TeardownHandler handler);

class ErasedLayer {
public:
  using executor_type = boost::asio::any_io_executor;

  // Over a stream that stays its owner's.
  explicit ErasedLayer(StreamState& state) : state_(&state) {}
  // Owning the stream, as a WebSocket connection does.
  explicit ErasedLayer(std::unique_ptr<StreamState> owned)
      : state_(owned.get()), owned_(std::move(owned)) {}

  executor_type get_executor() { return state_->lowest().get_executor(); }
  StreamState& state() { return *state_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, StreamState* state, boost::asio::mutable_buffer buffer) {
          auto executor = executor_of(handler, *state);
          read_some(*state, buffer, std::move(executor), IoHandler(std::move(handler)));
        },
        token, state_, first_of(buffers));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, StreamState* state, std::vector<boost::asio::const_buffer> pieces) {
          auto executor = executor_of(handler, *state);
          write_some(*state, std::move(pieces), std::move(executor), IoHandler(std::move(handler)));
        },
        token, state_, pieces_of(buffers));
  }

  // The socket closed at once, as a timed-out WebSocket connection closes it.
  friend void beast_close_socket(ErasedLayer& layer) { close_socket(layer.state_->lowest()); }

  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, ErasedLayer& layer, Handler&& handler) {
    auto executor = executor_of(handler, *layer.state_);
    teardown_layer(role, *layer.state_, std::move(executor),
                   TeardownHandler(std::forward<Handler>(handler)));
  }

private:
  template <class Handler>
  static boost::asio::any_io_executor executor_of(const Handler& handler, StreamState& state) {
    return boost::asio::any_io_executor(
        boost::asio::get_associated_executor(handler, state.lowest().get_executor()));
  }

  // A read may fill less than offered: the first buffer with room is enough.
  template <class MutableBuffers>
  static boost::asio::mutable_buffer first_of(const MutableBuffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer buffer(*it);
      if (buffer.size() != 0)
        return buffer;
    }
    return {};
  }

  // A gathering write of the message's header and payload pieces in one call.
  template <class ConstBuffers>
  static std::vector<boost::asio::const_buffer> pieces_of(const ConstBuffers& buffers) {
    constexpr std::size_t kMostPieces = 16;
    std::vector<boost::asio::const_buffer> pieces;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && pieces.size() < kMostPieces; ++it) {
      boost::asio::const_buffer buffer(*it);
      if (buffer.size() != 0)
        pieces.push_back(buffer);
    }
    return pieces;
  }

  StreamState* state_;
  std::unique_ptr<StreamState> owned_;
};

} // namespace kavro::net::detail
