/*
 * Speaks the phone's side of the adb packet protocol over one TCP socket, using two coroutines per
 * connection. The read loop turns bytes into packets for handle(), which runs the CNXN and AUTH
 * exchange and, once online, routes other packets to services and streams. Going out, a stream
 * cuts its bytes into WRTE payloads and releases one per OKAY, while Transport::send only queues
 * encoded packets for the write loop to put on the socket in order. The transport owns its streams
 * until they end; they refer back to it weakly, so neither keeps the other alive in a cycle.
 */
#include "tests/peers/phonesim/transport.hpp"

#include "tests/peers/phonesim/auth.hpp"
#include "tests/peers/phonesim/phone.hpp"
#include "tests/peers/phonesim/services.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <random>

namespace kavro::phonesim {
namespace {

constexpr std::size_t kAuthTokenSize = 20;
constexpr std::uint32_t kLegacyMaxPayload = 4096;

// Waits on a timer that only a cancel() ends: the one-shot signal the loops below sleep on.
asio::awaitable<void> wait_for_signal(asio::steady_timer& signal) {
  // A cancel() that finds no waiter leaves no trace, so callers test their condition before each
  // wait and again after it.
  boost::system::error_code ignored;
  signal.expires_at(asio::steady_timer::time_point::max());
  co_await signal.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

} // namespace

// ---- Stream

Stream::Stream(const std::shared_ptr<Transport>& transport, std::uint32_t local_id,
               std::uint32_t remote_id, std::size_t max_payload)
    : transport_(transport), local_id_(local_id), remote_id_(remote_id), max_payload_(max_payload),
      drained_signal_(transport->executor()) {}

void Stream::send(std::uint32_t command, std::string payload) {
  if (auto transport = transport_.lock()) {
    transport->send(Packet{command, local_id_, remote_id_, std::move(payload)});
  }
}

// With a max_payload_ of 4096, 10000 bytes are queued as 4096, 4096 and 1808. Bytes written after
// close() are discarded.
void Stream::write(std::string_view data) {
  if (ended_ || closing_) {
    return;
  }
  while (!data.empty()) {
    const auto size = std::min(data.size(), max_payload_);
    queue_.emplace_back(data.substr(0, size));
    data.remove_prefix(size);
  }
  pump();
}

// Moves the stream on by at most one packet and returns at once while a WRTE is unanswered; write,
// close and acknowledged all end here. CLSE leaves only when the queue is empty, so bytes queued
// before close() still go out first.
void Stream::pump() {
  if (ended_ || waiting_for_okay_) {
    return;
  }
  if (!queue_.empty()) {
    waiting_for_okay_ = true;
    send(kCommandWrte, std::move(queue_.front()));
    queue_.pop_front();
    return;
  }
  drained_signal_.cancel();
  if (closing_) {
    send(kCommandClse);
    end();
  }
}

void Stream::close() {
  if (ended_ || closing_) {
    return;
  }
  closing_ = true;
  pump();
}

asio::awaitable<void> Stream::drained() {
  // end() sets ended_ before it cancels the signal, so a waiter is released even when the last
  // bytes were never acknowledged.
  while (!ended_ && (waiting_for_okay_ || !queue_.empty())) {
    co_await wait_for_signal(drained_signal_);
  }
}

void Stream::ack() {
  if (!ended_) {
    send(kCommandOkay);
  }
}

void Stream::receive(std::string payload) {
  if (ended_) {
    return;
  }
  // The handler runs before the automatic acknowledgement; if it ended the stream, ack() sees
  // ended_ and sends nothing.
  if (on_data) {
    on_data(std::move(payload));
  }
  if (!manual_ack) {
    ack();
  }
}

void Stream::acknowledged() {
  waiting_for_okay_ = false;
  pump();
}

void Stream::remote_closed() {
  if (ended_) {
    return;
  }
  // Taken out first because end() clears the callbacks. It is called last, when the stream already
  // counts as ended and ignores any write or close the handler tries. Bytes still queued are lost
  // and no CLSE goes back.
  auto closed = std::move(on_closed);
  end();
  if (closed) {
    closed();
  }
}

void Stream::end() {
  ended_ = true;
  queue_.clear();
  drained_signal_.cancel();
  // The callbacks hold what the service keeps alive (often this stream too). They may be
  // running right now (a service that closes from its data handler), so they go later.
  asio::post(drained_signal_.get_executor(),
             [data = std::move(on_data), closed = std::move(on_closed)] {});
  // A moved-from std::function is not guaranteed to be empty, so both are cleared explicitly.
  on_data = nullptr;
  on_closed = nullptr;
  if (auto transport = transport_.lock()) {
    transport->remove_stream(local_id_);
  }
}

// ---- Transport

Transport::Transport(Phone& phone, asio::ip::tcp::socket socket)
    : phone_(phone), socket_(std::move(socket)), outbox_signal_(socket_.get_executor()) {}

// The transport must already be owned by a shared_ptr, since both loops call shared_from_this().
void Transport::start() {
  asio::co_spawn(executor(), read_loop(), asio::detached);
  asio::co_spawn(executor(), write_loop(), asio::detached);
}

void Transport::send(const Packet& packet) {
  if (dropped_) {
    return;
  }
  outbox_.push_back(encode_packet(packet));
  outbox_signal_.cancel();
}

void Transport::drop() {
  if (dropped_) {
    return;
  }
  // Set before anything else, so that on_closed handlers run from here can call send() or drop()
  // again without effect.
  dropped_ = true;
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  outbox_.clear();
  outbox_signal_.cancel();
  // Each remote_closed() leads to remove_stream(), which would erase from the very map being
  // walked. With the table moved to a local, that erase finds nothing and the streams stay alive
  // through the loop.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, stream] : streams) {
    stream->remote_closed();
  }
}

void Transport::drop_after_flush() {
  drop_after_flush_ = true;
  // Wakes a write loop that is already asleep on an empty outbox; otherwise it would not notice
  // the flag until the next packet.
  outbox_signal_.cancel();
}

std::shared_ptr<Stream> Transport::add_stream(std::uint32_t remote_id) {
  const auto local_id = next_local_id_++;
  // The stream copies max_payload_ as it is now, so a later handshake changes the limit only for
  // streams opened after it.
  auto stream = std::make_shared<Stream>(shared_from_this(), local_id, remote_id, max_payload_);
  streams_[local_id] = stream;
  return stream;
}

void Transport::remove_stream(std::uint32_t local_id) {
  streams_.erase(local_id);
}

std::shared_ptr<Stream> Transport::find_stream(std::uint32_t local_id) const {
  const auto it = streams_.find(local_id);
  return it == streams_.end() ? nullptr : it->second;
}

asio::awaitable<void> Transport::read_loop() {
  // The coroutine is detached, so this reference is what keeps the transport alive until the loop
  // ends.
  const auto self = shared_from_this();
  boost::system::error_code error;
  std::array<std::uint8_t, kHeaderSize> raw{};
  while (!dropped_) {
    co_await asio::async_read(socket_, asio::buffer(raw),
                              asio::redirect_error(asio::use_awaitable, error));
    const auto header = error ? std::nullopt : decode_header(raw);
    // The length comes from the peer, so it is checked before a payload of that size is allocated.
    // A read error, an undecodable header or an oversized length all end the connection.
    if (!header || header->length > kLargestPayloadAccepted) {
      break;
    }
    std::string payload(header->length, '\0');
    if (!payload.empty()) {
      co_await asio::async_read(socket_, asio::buffer(payload),
                                asio::redirect_error(asio::use_awaitable, error));
      if (error) {
        break;
      }
    }
    handle(*header, std::move(payload));
  }
  drop();
}

asio::awaitable<void> Transport::write_loop() {
  const auto self = shared_from_this();
  boost::system::error_code error;
  while (!dropped_) {
    if (outbox_.empty()) {
      if (drop_after_flush_) {
        drop();
        break;
      }
      co_await wait_for_signal(outbox_signal_);
      continue;
    }
    // Moved to a local so the bytes outlive the write even if drop() clears the outbox meanwhile.
    const std::string next = std::move(outbox_.front());
    outbox_.pop_front();
    co_await asio::async_write(socket_, asio::buffer(next),
                               asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      drop();
    }
  }
}

void Transport::answer_connect(const Header& header) {
  // The phone's state is taken at each handshake, so a changed state shows on reconnection.
  handshake_state_ = phone_.current_state();
  // A host that states 0 is taken to mean 4096; either figure is then capped at kMaxPayload.
  max_payload_ =
      std::min<std::size_t>(header.arg1 == 0 ? kLegacyMaxPayload : header.arg1, kMaxPayload);
  protocol_version_ = std::min(header.arg0, kProtocolVersion);
  switch (handshake_state_) {
  case State::device:
  case State::recovery: {
    bool needs_key = false;
    {
      const std::lock_guard lock(phone_.mutex);
      needs_key = !phone_.config.authorized_keys.empty();
    }
    // A repeated CNXN on a connection that is already online skips the key check and gets the
    // banner again.
    if (needs_key && !online_) {
      awaiting_key_ = true;
      send_auth_token();
    } else {
      come_online();
    }
    break;
  }
  case State::unauthorized:
    send_auth_token();
    break;
  // The host gets no answer at all, and online_ is left as it was.
  case State::offline:
    break;
  }
}

void Transport::send_auth_token() {
  static thread_local std::mt19937 random{std::random_device{}()};
  std::string token(kAuthTokenSize, '\0');
  std::generate(token.begin(), token.end(), [] { return static_cast<char>(random()); });
  // Kept before the token is moved into the packet, because answer_auth() checks the signature
  // against it. Each new token replaces the last, so a signature over an earlier one no longer
  // counts.
  auth_token_ = token;
  send(Packet{kCommandAuth, kAuthToken, 0, std::move(token)});
}

void Transport::come_online() {
  awaiting_key_ = false;
  online_ = true;
  send(Packet{kCommandCnxn, protocol_version_, static_cast<std::uint32_t>(max_payload_),
              phone_.banner()});
}

// Signatures and public keys count only while awaiting_key_ is set. A refused signature or a
// declined key leaves it set, so the host can go on trying.
void Transport::answer_auth(const Header& header, std::string payload) {
  if (awaiting_key_ && header.arg0 == kAuthSignature) {
    std::vector<std::string> trusted;
    {
      const std::lock_guard lock(phone_.mutex);
      // Copied so that the signature check runs without holding the phone's mutex.
      trusted = phone_.config.authorized_keys;
    }
    if (signed_by_authorized_key(trusted, auth_token_, payload)) {
      come_online();
    } else {
      // The server tries its next key on a fresh token, then offers its public key.
      send_auth_token();
    }
    return;
  }
  if (awaiting_key_ && header.arg0 == kAuthPublicKey) {
    const std::string line = offered_key_line(payload);
    bool accept = false;
    {
      const std::lock_guard lock(phone_.mutex);
      accept = phone_.config.accept_offered_keys;
      if (accept) {
        // The accepted key joins the trusted ones, so a later connection can get in with a
        // signature alone.
        phone_.config.authorized_keys.push_back(line);
      }
    }
    phone_.note([&](Record& record) { record.offered_keys.push_back(line); });
    if (accept) {
      come_online();
    }
    return;
  }
  // A phone without trusted keys never takes a signature; a public key waits for a user who
  // never answers.
  if (handshake_state_ == State::unauthorized && header.arg0 == kAuthSignature) {
    send_auth_token();
  }
}

void Transport::handle(const Header& header, std::string payload) {
  if (header.command == kCommandCnxn) {
    answer_connect(header);
    return;
  }
  if (header.command == kCommandAuth) {
    answer_auth(header, std::move(payload));
    return;
  }
  // Before the handshake completes, stream packets are dropped without an answer.
  if (!online_) {
    return;
  }
  switch (header.command) {
  case kCommandOpen: {
    // The service name may arrive with a terminating NUL, which is not part of it.
    if (!payload.empty() && payload.back() == '\0') {
      payload.pop_back();
    }
    asio::co_spawn(executor(), open_service(phone_, shared_from_this(), header.arg0, payload),
                   asio::detached);
    break;
  }
  case kCommandWrte:
    // In WRTE, OKAY and CLSE, arg1 is the id this side assigned; packets for an unknown id are
    // ignored. The local shared_ptr keeps the stream alive if the call removes it from the table.
    if (auto stream = find_stream(header.arg1)) {
      stream->receive(std::move(payload));
    }
    break;
  case kCommandOkay:
    if (auto stream = find_stream(header.arg1)) {
      stream->acknowledged();
    }
    break;
  case kCommandClse:
    if (auto stream = find_stream(header.arg1)) {
      stream->remote_closed();
    }
    break;
  default:
    break;
  }
}

} // namespace kavro::phonesim
