/*
 * Turns names into addresses with the system's blocking getaddrinfo, kept off the caller's
 * executor. SystemResolver posts the lookup to the blocking pool and waits on a oneshot channel up
 * to the limit; ip_address_of converts each socket address found.
 */
#include "core/http/resolver.hpp"

#include "core/async/oneshot.hpp"
#include "core/async/runtime.hpp"
#include "core/async/time.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace kavro::http {
namespace {

namespace asio = boost::asio;

ResolveResult getaddrinfo_addresses(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With one socket type fixed, each address is listed once rather than once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0)
    return std::unexpected(ResolveFailure::not_found);
  std::vector<url::IpAddress> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    // Entries of other families are skipped, so a successful lookup can still give an empty list.
    if (const auto address = ip_address_of(entry->ai_addr))
      addresses.push_back(*address);
  }
  ::freeaddrinfo(found);
  return addresses;
}

class SystemResolver final : public Resolver {
public:
  asio::awaitable<ResolveResult> resolve(std::string host, std::uint16_t port,
                                         std::chrono::milliseconds limit) const override {
    auto [sender, receiver] = async::oneshot::channel<ResolveResult>();
    auto pool = async::Runtime::of(co_await asio::this_coro::executor).blocking_executor();
    // The task owns the host and the sender, because it may still be running after the caller has
    // stopped waiting.
    asio::post(pool, [host = std::move(host), port, sender = std::move(sender)]() mutable {
      sender.send(getaddrinfo_addresses(host, port));
    });
    auto answer = co_await async::timeout(limit, receiver.recv());
    if (!answer)
      co_return std::unexpected(ResolveFailure::timed_out);
    // The outer result was the time limit; this one says that the channel closed without an
    // answer.
    if (!*answer)
      co_return std::unexpected(ResolveFailure::not_found);
    co_return std::move(**answer);
  }
};

} // namespace

std::optional<url::IpAddress> ip_address_of(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return url::IpAddress(std::uint32_t{ntohl(in->sin_addr.s_addr)});
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    url::Ipv6Address groups{};
    for (std::size_t i = 0; i < groups.size(); ++i) {
      // Two bytes in network order make one group: 0x20 and 0x01 give 0x2001.
      groups[i] = static_cast<std::uint16_t>((in6->sin6_addr.s6_addr[2 * i] << 8) |
                                             in6->sin6_addr.s6_addr[2 * i + 1]);
    }
    return url::IpAddress(groups);
  }
  return std::nullopt;
}

const Resolver& system_resolver() {
  static const SystemResolver resolver;
  return resolver;
}

} // namespace kavro::http
