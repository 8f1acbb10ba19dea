/*
 * Opens a TCP listener reachable only from this machine, and creates and compares random secrets
 * in hex form.
 */
#include "shell/loopback_listener.hpp"

#include "core/text/hex.hpp"

#include <exception>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <vector>

namespace kavro::shell {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Result<std::uint16_t> open_loopback_listener(tcp::acceptor& acceptor) {
  boost::system::error_code error;
  // Port 0 lets the system pick a free port, which is why the number is read back after binding.
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor.open(endpoint.protocol(), error);
  // Each step runs only if the earlier ones succeeded, so `error` keeps the first failure. The
  // option must be set before bind to have an effect on it.
  if (!error)
    acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error)
    acceptor.bind(endpoint, error);
  if (!error)
    acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error)
    return fail(error.message());
  const auto local = acceptor.local_endpoint(error);
  if (error)
    return fail(error.message());
  return local.port();
}

std::string random_loopback_secret(std::size_t bytes) {
  std::vector<std::uint8_t> random(bytes);
  // Ends the process rather than return a predictable secret. 16 bytes give 32 hex characters.
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
    std::terminate();
  return text::to_hex(random);
}

bool loopback_secret_matches(std::string_view expected, std::string_view given) {
  // Sizes are compared first because CRYPTO_memcmp reads the same length from both sides; its
  // running time does not depend on where the contents differ.
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

} // namespace kavro::shell
