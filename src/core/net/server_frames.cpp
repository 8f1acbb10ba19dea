/*
 * Serves the server's side of a WebSocket connection frame by frame. The library only answers the
 * upgrade; after that, frames are parsed and built here on the same stream. Reading goes through
 * the stream state's buffer, which fill tops up and read_frame consumes, so bytes beyond one frame
 * wait for the next call. Data from the client is read and dropped, while control frames come back
 * unmasked; read_frame sends nothing itself, so any answer is up to the caller.
 */
#include "core/net/server_frames.hpp"

#include "core/net/detail/beast_messages.hpp"
#include "core/net/detail/erased_layer.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>

namespace kavro::net {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr std::uint8_t kFinal = 0x80;
constexpr std::uint8_t kReservedBits = 0x70;
constexpr std::uint8_t kOpcodeBits = 0x0F;
constexpr std::uint8_t kMasked = 0x80;
constexpr std::uint8_t kContinuation = 0x0;
constexpr std::uint8_t kText = 0x1;
constexpr std::uint8_t kBinary = 0x2;
constexpr std::uint8_t kClose = 0x8;
constexpr std::uint8_t kPing = 0x9;
constexpr std::uint8_t kPong = 0xA;
// The largest length the seven-bit field can state itself; 126 and 127 announce an extended length
// instead.
constexpr std::size_t kControlPayloadMax = 125;
// A dropped message is read in pieces of at most this size.
constexpr std::size_t kDropPiece = 64 * 1024;

WebSocketError refused() {
  return {WebSocketError::Kind::failed, std::string(kClientFrameRefused)};
}
WebSocketError ended() {
  return {WebSocketError::Kind::failed, std::string(kConnectionEnded)};
}

// Until the stream's buffer holds `count` bytes; false at the connection's end or an error.
asio::awaitable<bool> fill(detail::StreamState& state, std::size_t count) {
  detail::ErasedLayer layer(state);
  while (state.buffer.size() < count) {
    beast::error_code error;
    // Reads ahead by at least 4096 bytes, so a later call often finds its bytes already there.
    // With 2 bytes held and 6 needed, it still offers room for 4096. The loop is needed because
    // one read may bring less than the missing part.
    const std::size_t want = std::max(count - state.buffer.size(), std::size_t{4096});
    const std::size_t got = co_await layer.async_read_some(
        state.buffer.prepare(want), asio::redirect_error(asio::use_awaitable, error));
    if (error)
      co_return false;
    state.buffer.commit(got);
  }
  co_return true;
}

// The pointer is good only until the next fill, whose prepare may move the storage, so it is
// fetched again after each one.
const std::uint8_t* bytes_of(const beast::flat_buffer& buffer) {
  return static_cast<const std::uint8_t*>(buffer.data().data());
}

} // namespace

asio::awaitable<std::expected<ServerFrames, WebSocketError>>
ServerFrames::accept(Stream stream, const HttpRequest& request) {
  beast::error_code error;
  {
    // The library over the stream's layers, without taking them: only for the answer.
    beast::websocket::stream<detail::ErasedLayer> upgrade(detail::ErasedLayer(stream.state()));
    // Given a request that is already parsed, this only writes the answer and reads nothing, so
    // frames sent early are left for read_frame.
    co_await upgrade.async_accept(detail::beast_request_of(request),
                                  asio::redirect_error(asio::use_awaitable, error));
  }
  if (error)
    co_return std::unexpected(WebSocketError{WebSocketError::Kind::failed, error.message()});
  co_return ServerFrames(std::move(stream));
}

asio::awaitable<std::expected<ClientFrame, WebSocketError>> ServerFrames::read_frame() {
  detail::StreamState& state = stream_.state();
  if (!co_await fill(state, 2))
    co_return std::unexpected(ended());
  const std::uint8_t first = bytes_of(state.buffer)[0];
  const std::uint8_t second = bytes_of(state.buffer)[1];
  const std::uint8_t opcode = first & kOpcodeBits;
  // The top bit of the opcode separates control frames, 0x8 and up, from data frames.
  const bool control = (opcode & 0x8) != 0;
  if ((first & kReservedBits) != 0 || (second & kMasked) == 0)
    co_return std::unexpected(refused());
  if (opcode != kContinuation && opcode != kText && opcode != kBinary && opcode != kClose &&
      opcode != kPing && opcode != kPong)
    co_return std::unexpected(refused());
  // The header is two bytes, the extended length and a four-byte mask: 6 bytes in all for a length
  // up to 125, 8 for the code 126 and 14 for 127.
  const std::size_t length_bytes = (second & 0x7F) == 126 ? 2 : (second & 0x7F) == 127 ? 8 : 0;
  const std::size_t header = 2 + length_bytes + 4;
  if (!co_await fill(state, header))
    co_return std::unexpected(ended());
  const std::uint8_t* bytes = bytes_of(state.buffer);
  std::uint64_t length = second & 0x7F;
  if (length_bytes != 0) {
    // The extended length is big-endian and replaces the code: bytes 01 00 give 256.
    length = 0;
    for (std::size_t i = 0; i < length_bytes; ++i)
      length = (length << 8) | bytes[2 + i];
  }
  // A control frame must be unfragmented and short. This also bounds what is buffered and
  // allocated for its payload below.
  if (control && ((first & kFinal) == 0 || length > kControlPayloadMax))
    co_return std::unexpected(refused());
  // Copied out before consume, after which the header's bytes no longer belong to the buffer's
  // readable part.
  const std::array<std::uint8_t, 4> mask{bytes[header - 4], bytes[header - 3], bytes[header - 2],
                                         bytes[header - 1]};
  state.buffer.consume(header);

  ClientFrame frame;
  if (!control) {
    // Dropping in pieces keeps the buffer from growing with the length the client states: 150000
    // bytes go as 65536, 65536 and 18928. The mask is not needed, and the frame returned keeps its
    // default fields.
    for (std::uint64_t left = length; left > 0;) {
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, kDropPiece));
      if (!co_await fill(state, piece))
        co_return std::unexpected(ended());
      state.buffer.consume(piece);
      left -= piece;
    }
    co_return frame;
  }
  const auto size = static_cast<std::size_t>(length);
  if (!co_await fill(state, size))
    co_return std::unexpected(ended());
  frame.payload.resize(size);
  // Each payload byte is XORed with the mask byte at its index modulo 4, so byte 5 uses mask byte
  // 1.
  for (std::size_t i = 0; i < size; ++i)
    frame.payload[i] = static_cast<char>(bytes_of(state.buffer)[i] ^ mask[i % 4]);
  state.buffer.consume(size);
  // The opcode check above leaves close as the only other control frame.
  frame.kind = opcode == kPing   ? ClientFrame::Kind::ping
               : opcode == kPong ? ClientFrame::Kind::pong
                                 : ClientFrame::Kind::close;
  co_return frame;
}

asio::awaitable<bool> ServerFrames::write_frame(std::uint8_t opcode,
                                                std::span<const std::uint8_t> bytes) {
  // A server's frames are not masked.
  std::array<std::uint8_t, 10> header{};
  std::size_t header_size = 2;
  // The final bit is set on each frame, so every message is a single frame; binary gives 0x82.
  header[0] = kFinal | opcode;
  const std::uint64_t length = bytes.size();
  // Takes the shortest length form that fits: 125 goes in the second byte itself, 300 goes as 126,
  // 0x01, 0x2C with a four-byte header.
  if (length < 126) {
    header[1] = static_cast<std::uint8_t>(length);
  } else if (length <= 0xFFFF) {
    header[1] = 126;
    header[2] = static_cast<std::uint8_t>(length >> 8);
    header[3] = static_cast<std::uint8_t>(length);
    header_size = 4;
  } else {
    header[1] = 127;
    for (int i = 0; i < 8; ++i)
      header[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
    header_size = 10;
  }
  // The payload goes out from where it lies: nothing is copied.
  const std::array<asio::const_buffer, 2> pieces{asio::buffer(header.data(), header_size),
                                                 asio::buffer(bytes.data(), bytes.size())};
  detail::ErasedLayer layer(stream_.state());
  beast::error_code error;
  // The caller's bytes must stay alive and unchanged until this completes. Calls must not overlap,
  // since one async_write may take several partial writes and two would mix their frames.
  co_await asio::async_write(layer, pieces, asio::redirect_error(asio::use_awaitable, error));
  co_return !error;
}

asio::awaitable<bool> ServerFrames::write_binary(std::span<const std::uint8_t> bytes) {
  co_return co_await write_frame(kBinary, bytes);
}

// A ping's payload from read_frame can be passed straight back, being already unmasked and at most
// 125 bytes.
asio::awaitable<bool> ServerFrames::write_pong(std::string_view payload) {
  co_return co_await write_frame(
      kPong, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

// The payload is empty, so no status code is sent.
asio::awaitable<bool> ServerFrames::write_close() {
  co_return co_await write_frame(kClose, {});
}

// Sends no close frame; await write_close first if the client is to get one.
void ServerFrames::close_socket() {
  stream_.close();
}

} // namespace kavro::net
