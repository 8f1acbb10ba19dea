#include "core/net/accept_errors.hpp"

#include <algorithm>
#include <cerrno>
#include <iterator>

namespace kavro::net {
namespace {

struct AcceptErrorMeaning {
  int error_number;
  AcceptFailure failure;
};

// Every error not listed means that the listener is broken (EBADF, EINVAL, ENOTSOCK, EFAULT).
constexpr AcceptErrorMeaning kAcceptErrors[] = {
    // EWOULDBLOCK is the same number on Linux.
    {EAGAIN, AcceptFailure::nothing_waiting},
    {EINTR, AcceptFailure::nothing_waiting},
    {ECONNABORTED, AcceptFailure::connection_lost},
    // The network errors that Linux's accept passes on from the connection it took.
    {EPROTO, AcceptFailure::connection_lost},
    {ENETDOWN, AcceptFailure::connection_lost},
    {ENOPROTOOPT, AcceptFailure::connection_lost},
    {EHOSTDOWN, AcceptFailure::connection_lost},
    {ENONET, AcceptFailure::connection_lost},
    {EHOSTUNREACH, AcceptFailure::connection_lost},
    {EOPNOTSUPP, AcceptFailure::connection_lost},
    {ENETUNREACH, AcceptFailure::connection_lost},
    {ETIMEDOUT, AcceptFailure::connection_lost},
    // Firewall rules refused that connection.
    {EPERM, AcceptFailure::connection_lost},
    // The per-process and the system-wide descriptor limits, socket buffers, kernel memory.
    {EMFILE, AcceptFailure::out_of_resources},
    {ENFILE, AcceptFailure::out_of_resources},
    {ENOBUFS, AcceptFailure::out_of_resources},
    {ENOMEM, AcceptFailure::out_of_resources},
};

} // namespace

AcceptFailure accept_failure(int error_number) {
  const auto* found =
      std::ranges::find(kAcceptErrors, error_number, &AcceptErrorMeaning::error_number);
  return found != std::end(kAcceptErrors) ? found->failure : AcceptFailure::listener_broken;
}

AcceptFailure accept_failure(const boost::system::error_code& error) {
  if (error.category() != boost::system::system_category() &&
      error.category() != boost::system::generic_category()) {
    return AcceptFailure::listener_broken;
  }
  return accept_failure(error.value());
}

} // namespace kavro::net
