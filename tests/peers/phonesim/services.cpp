#include "tests/peers/phonesim/services.hpp"

#include "tests/peers/phonesim/phone.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <fmt/format.h>

namespace kavro::phonesim {
namespace {

// The phone goes down: the host sees the stream end, then the connection.
ServiceStart reboot_service() {
  return [](const std::shared_ptr<Stream>& stream, Transport& transport) {
    stream->close();
    transport.drop_after_flush();
  };
}

// Listens on the Wi-Fi address too and answers as adbd does before restarting in TCP mode; the
// USB side stays connected, so the host reaches one phone both ways.
ServiceStart tcpip_service(Phone& phone, std::string_view port_text) {
  int port = 0;
  const auto* end = port_text.data() + port_text.size();
  const auto parsed = std::from_chars(port_text.data(), end, port);
  const bool valid = parsed.ec == std::errc{} && parsed.ptr == end && port > 0 && port <= 65535;
  std::string reply = valid ? fmt::format("restarting in TCP mode port: {}\n", port)
                            : std::string("invalid port\n");
  return [&phone, reply = std::move(reply),
          port = valid ? port : 0](const std::shared_ptr<Stream>& stream, Transport&) {
    // Listening before the answer goes out, so that a host that read it can connect at once. A
    // taken address leaves whoever holds it to answer there, as another phone would; the host
    // learns of it only when it connects, as with a real phone.
    if (port != 0) {
      (void)phone.listen_on_wifi(static_cast<std::uint16_t>(port));
    }
    stream->write(reply);
    stream->close();
  };
}

std::optional<ServiceStart> find_service(Phone& phone, std::string_view service) {
  if (service.starts_with("shell:") || service.starts_with("shell,")) {
    return shell_service(phone, service);
  }
  if (service.starts_with("exec:")) {
    return exec_service(phone, service.substr(5));
  }
  if (service == "sync:") {
    return sync_service(phone);
  }
  if (service.starts_with("localabstract:")) {
    return abstract_service(phone, std::string(service.substr(service.find(':') + 1)));
  }
  if (service.starts_with("reboot:")) {
    return reboot_service();
  }
  if (service.starts_with("tcpip:")) {
    return tcpip_service(phone, service.substr(service.find(':') + 1));
  }
  return std::nullopt;
}

} // namespace

asio::awaitable<void> open_service(Phone& phone, std::shared_ptr<Transport> transport,
                                   std::uint32_t remote_id, std::string service) {
  phone.note([&](Record& record) { record.services.push_back(service); });
  if (const auto fault = phone.knobs.take_service(service)) {
    if (fault->delay.count() > 0) {
      asio::steady_timer timer(transport->executor(), fault->delay);
      boost::system::error_code ignored;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (fault->drop) {
      transport->drop();
    }
    if (fault->drop || fault->stall) {
      co_return;
    }
  }
  if (transport->dropped()) {
    co_return;
  }
  const auto start = find_service(phone, service);
  if (!start) {
    transport->send(Packet{kCommandClse, 0, remote_id, {}});
    co_return;
  }
  const auto stream = transport->add_stream(remote_id);
  transport->send(Packet{kCommandOkay, stream->local_id(), remote_id, {}});
  (*start)(stream, *transport);
}

} // namespace kavro::phonesim
