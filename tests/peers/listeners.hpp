#pragma once

// The listeners of a loopback test peer: "ADDR:PORT" texts (IPv6 in brackets, port 0 for an
// ephemeral one) opened as acceptors, each announced as "listening ADDR:PORT" on stdout once it
// accepts, which is what the tests' launcher waits for.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <string>
#include <vector>

namespace kavro::peers {

inline std::vector<boost::asio::ip::tcp::acceptor>
open_listeners(boost::asio::io_context& context, const std::vector<std::string>& listens) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  std::vector<tcp::acceptor> acceptors;
  for (const std::string& listen : listens) {
    const std::size_t colon = listen.rfind(':');
    std::string host = listen.substr(0, colon);
    if (host.starts_with('[') && host.ends_with(']'))
      host = host.substr(1, host.size() - 2);
    const tcp::endpoint endpoint(asio::ip::make_address(host),
                                 static_cast<unsigned short>(std::stoi(listen.substr(colon + 1))));
    tcp::acceptor acceptor(context, endpoint);
    const auto bound = acceptor.local_endpoint();
    const std::string address = bound.address().is_v6() ? "[" + bound.address().to_string() + "]"
                                                        : bound.address().to_string();
    std::printf("listening %s:%u\n", address.c_str(), static_cast<unsigned>(bound.port()));
    std::fflush(stdout);
    acceptors.push_back(std::move(acceptor));
  }
  return acceptors;
}

} // namespace kavro::peers
