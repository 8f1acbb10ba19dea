#pragma once

// One transport connection from the adb server: the handshake the phone's state calls for, the
// stream table, and per-stream flow control (one WRTE in flight, sent after the host's OKAY).

#include "tests/peers/phonesim/packet.hpp"
#include "tests/peers/phonesim/phonesim.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace kavro::phonesim {

namespace asio = boost::asio;
using Phone = Device::Impl;
class Transport;

// The phone's end of one adb stream. Lives on the phone's I/O thread.
class Stream {
public:
  Stream(const std::shared_ptr<Transport>& transport, std::uint32_t local_id,
         std::uint32_t remote_id, std::size_t max_payload);

  [[nodiscard]] std::uint32_t local_id() const { return local_id_; }
  [[nodiscard]] bool ended() const { return ended_; }
  // Queues bytes for the host.
  void write(std::string_view data);
  // Sends CLSE once the host has acknowledged every queued byte.
  void close();
  // Completes when every queued byte is acknowledged or the stream ended.
  asio::awaitable<void> drained();
  // Acknowledges one payload of the host (only with `manual_ack`).
  void ack();

  // Set by the service that owns the stream; cleared when it ends.
  std::function<void(std::string)> on_data;
  std::function<void()> on_closed; // the host closed it or the connection ended
  // When set, the service acknowledges each payload once it consumed it, so that a slow
  // consumer slows the host down.
  bool manual_ack = false;

  // Called by the transport.
  void receive(std::string payload);
  void acknowledged();
  void remote_closed();

private:
  void pump();
  void end();
  void send(std::uint32_t command, std::string payload = {});

  std::weak_ptr<Transport> transport_;
  std::uint32_t local_id_;
  std::uint32_t remote_id_;
  std::size_t max_payload_;
  std::deque<std::string> queue_;
  bool waiting_for_okay_ = false;
  bool closing_ = false;
  bool ended_ = false;
  asio::steady_timer drained_signal_;
};

class Transport : public std::enable_shared_from_this<Transport> {
public:
  Transport(Phone& phone, asio::ip::tcp::socket socket);

  void start();
  void send(const Packet& packet);
  // Closes the connection now, ending every stream.
  void drop();
  // Closes the connection once every queued packet is written.
  void drop_after_flush();
  [[nodiscard]] bool dropped() const { return dropped_; }

  std::shared_ptr<Stream> add_stream(std::uint32_t remote_id);
  void remove_stream(std::uint32_t local_id);
  [[nodiscard]] asio::any_io_executor executor() { return socket_.get_executor(); }

private:
  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  void handle(const Header& header, std::string payload);
  void answer_connect(const Header& header);
  void send_auth_token();
  void answer_auth(const Header& header, std::string payload);
  void come_online();
  std::shared_ptr<Stream> find_stream(std::uint32_t local_id) const;

  Phone& phone_;
  asio::ip::tcp::socket socket_;
  std::deque<std::string> outbox_;
  asio::steady_timer outbox_signal_;
  std::map<std::uint32_t, std::shared_ptr<Stream>> streams_;
  std::uint32_t next_local_id_ = 1;
  std::size_t max_payload_ = kMaxPayload;
  std::uint32_t protocol_version_ = kProtocolVersion;
  State handshake_state_ = State::offline;
  bool online_ = false;
  // The last token sent while the phone waits for a key it trusts.
  std::string auth_token_;
  bool awaiting_key_ = false;
  bool dropped_ = false;
  bool drop_after_flush_ = false;
};

} // namespace kavro::phonesim
