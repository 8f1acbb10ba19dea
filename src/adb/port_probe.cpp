/*
 * Decides whether a loopback port is served by an adb server of the expected user.
 * adb_port_answers first tries a connection, then looks up the owners of the port's listeners in
 * the kernel's IPv4 and IPv6 socket tables. Unreadable tables are kept apart from tables without a
 * match: the first lets the connection decide and tells the notice, the second means no. The
 * coroutine form runs the same check on a blocking pool.
 */
#include "adb/port_probe.hpp"

#include "core/async/runtime.hpp"
#include "core/fs/file_reading.hpp"
#include "core/fs/open_file.hpp"
#include "core/fs/unique_fd.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/socket.h>

namespace kavro::adb {
namespace {

constexpr std::string_view kListenState = "0A";

// The hexadecimal address forms of /proc/net/tcp and tcp6 that take connections to 127.0.0.1:
// each 32-bit word is printed in the machine's byte order.
std::string proc_word(std::uint32_t network_order) {
  std::array<char, 9> text{};
  std::snprintf(text.data(), text.size(), "%08X", network_order);
  return std::string(text.data(), 8);
}

bool accepts_loopback(std::string_view address) {
  const std::string loopback = proc_word(htonl(INADDR_LOOPBACK));
  const std::string any = proc_word(htonl(INADDR_ANY));
  if (address.size() == 8)
    return address == loopback || address == any;
  if (address.size() != 32)
    return false;
  const std::string zero = proc_word(0);
  const std::string mapped = zero + zero + proc_word(htonl(0x0000ffffU));
  return address == zero + zero + zero + zero || address == mapped + loopback ||
         address == mapped + any;
}

// Adds the owners of `port`'s listeners from one table; false when the table cannot be read,
// which a table that does not exist (`optional`, as IPv6's without IPv6) is not.
bool collect_owners(const char* table, bool optional, std::uint16_t port,
                    std::vector<uid_t>& owners) {
  const fs::UniqueFd file = fs::open_file(table, O_RDONLY);
  if (!file)
    return optional && errno == ENOENT;
  const auto text = fs::read_to_end(file.get());
  if (!text)
    return false;
  std::istringstream in(*text);
  std::string line;
  // A table without even a header counts as unreadable, not as one without listeners.
  if (!std::getline(in, line)) // the header
    return false;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) {
      continue;
    }
    if (state != kListenState)
      continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos)
      continue;
    // The port is in hexadecimal: 5038 appears as "13AE".
    unsigned listening_port = 0;
    const std::string_view port_text = std::string_view(local).substr(colon + 1);
    auto parsed =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), listening_port, 16);
    if (parsed.ec != std::errc{} || listening_port != port)
      continue;
    if (!accepts_loopback(std::string_view(local).substr(0, colon)))
      continue;
    uid_t owner = 0;
    if (std::from_chars(uid.data(), uid.data() + uid.size(), owner).ec != std::errc{})
      continue;
    owners.push_back(owner);
  }
  return !in.bad();
}

} // namespace

bool loopback_port_accepts(std::uint16_t port, std::chrono::milliseconds limit) {
  fs::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket)
    return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return true;
  }
  // The socket is non-blocking, so a connection still under way reports EINPROGRESS and the poll
  // below waits for its outcome.
  if (errno != EINPROGRESS)
    return false;
  pollfd wait{socket.get(), POLLOUT, 0};
  int ready = 0;
  do {
    ready = ::poll(&wait, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0)
    return false;
  int error = 0;
  socklen_t length = sizeof error;
  // A refused connection also ends the poll, so only a zero SO_ERROR shows that it was accepted.
  return ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

std::optional<std::vector<uid_t>> loopback_listener_owners(std::uint16_t port) {
  std::vector<uid_t> owners;
  if (!collect_owners("/proc/self/net/tcp", false, port, owners) ||
      !collect_owners("/proc/self/net/tcp6", true, port, owners))
    return std::nullopt;
  return owners;
}

void UncheckedOwnershipNotice::tables_unreadable(std::uint16_t port) {
  // The flag is set only after a successful write, so a failed one leaves the line to a later
  // probe.
  if (written_.load())
    return;
  // Two probes at once may both write; once one write succeeded nobody writes again.
  if (write_ && write_(std::string(kUncheckedOwnershipLine) + std::to_string(port)))
    written_.store(true);
}

bool adb_port_answers(std::uint16_t port, const PortProbe& probe) {
  if (!probe.accepts(port, probe.connect_timeout))
    return false;
  const std::optional<std::vector<uid_t>> owners = probe.listener_owners(port);
  if (!owners) {
    if (probe.notice != nullptr)
      probe.notice->tables_unreadable(port);
    return true;
  }
  // The empty check is needed because all_of is true for an empty list. With own_user 1000, owners
  // {1000, 1000} pass and {1000, 0} do not: one foreign listener is enough to refuse the port.
  return !owners->empty() && std::all_of(owners->begin(), owners->end(),
                                         [&](uid_t owner) { return owner == probe.own_user; });
}

boost::asio::awaitable<bool> async_adb_port_answers(std::uint16_t port, PortProbe probe) {
  // The probe is taken by value, so it lives in the coroutine's frame and the captured references
  // stay valid until the blocking call ends. The notice it points to must outlive the call as
  // well.
  co_return co_await async::run_blocking([&] { return adb_port_answers(port, probe); });
}

} // namespace kavro::adb
