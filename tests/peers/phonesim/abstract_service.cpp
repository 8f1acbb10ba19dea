// "localabstract:NAME": the stream is bridged to one end of a socket pair whose other end goes
// to the handler registered for NAME. Host data is acknowledged only once written to the pair,
// and the pair is read again only once the host acknowledged what was sent, so both sides keep
// the adb flow control.

#include "tests/peers/phonesim/phone.hpp"
#include "tests/peers/phonesim/services.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <sys/socket.h>
#include <unistd.h>

namespace kavro::phonesim {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// Carries bytes both ways between one adb stream and one end of a socket pair. The stream's
// callbacks, the read coroutine and each pending write hold a shared pointer to it, so it outlives
// the function that creates it.
class Bridge : public std::enable_shared_from_this<Bridge> {
public:
  Bridge(std::shared_ptr<Stream> stream, asio::local::stream_protocol::socket socket)
      : stream_(std::move(stream)), socket_(std::move(socket)) {}

  // Needs an object already owned by a shared pointer, since shared_from_this throws otherwise;
  // that is why this work is not done in the constructor.
  void start() {
    auto self = shared_from_this();
    stream_->manual_ack = true;
    stream_->on_data = [self](std::string data) { self->to_handler(std::move(data)); };
    stream_->on_closed = [self] { self->close_socket(); };
    asio::co_spawn(socket_.get_executor(), from_handler(), asio::detached);
  }

private:
  void to_handler(std::string data) {
    pending_.push_back(std::move(data));
    // The chunk being written stays at the front, so a size of 1 means no write was running. A
    // second chunk arriving meanwhile makes it 2 and is only queued, which keeps writes from
    // interleaving.
    if (pending_.size() == 1) {
      write_next();
    }
  }

  void write_next() {
    asio::async_write(socket_, asio::buffer(pending_.front()),
                      [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                        // The write's buffer points into this string, so it can be dropped only
                        // now that the write has ended.
                        self->pending_.pop_front();
                        if (error) {
                          self->pending_.clear();
                          self->stream_->close();
                          return;
                        }
                        self->stream_->ack();
                        if (!self->pending_.empty()) {
                          self->write_next();
                        }
                      });
  }

  asio::awaitable<void> from_handler() {
    const auto self = shared_from_this();
    std::array<char, kReadChunk> buffer{};
    boost::system::error_code error;
    while (!stream_->ended()) {
      const auto n = co_await socket_.async_read_some(
          asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
      // End of file, when the handler closes its end, arrives here as an error too, as does the
      // close done by close_socket.
      if (error) {
        break;
      }
      stream_->write(std::string_view(buffer.data(), n));
      co_await stream_->drained();
    }
    stream_->close();
  }

  void close_socket() {
    boost::system::error_code ignored;
    socket_.shutdown(asio::local::stream_protocol::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  std::shared_ptr<Stream> stream_;
  asio::local::stream_protocol::socket socket_;
  std::deque<std::string> pending_;
};

} // namespace

std::optional<ServiceStart> abstract_service(Phone& phone, const std::string& name) {
  auto handler = phone.abstract_handler(name);
  if (!handler) {
    return std::nullopt;
  }
  // The phone is captured by reference and must outlive the returned function.
  return [&phone, handler = std::move(*handler)](const std::shared_ptr<Stream>& stream,
                                                 Transport& transport) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      stream->close();
      return;
    }
    boost::system::error_code error;
    asio::local::stream_protocol::socket socket(transport.executor());
    socket.assign(asio::local::stream_protocol(), ends[0], error);
    auto handler_end = std::make_shared<UniqueFd>(ends[1]);
    // A failed assign leaves ends[0] without an owner, so it is closed by hand.
    if (error) {
      ::close(ends[0]);
      stream->close();
      return;
    }
    std::make_shared<Bridge>(stream, std::move(socket))->start();
    // The handler gets a blocking descriptor, as the pair was made without SOCK_NONBLOCK.
    phone.workers.spawn(
        [handler, handler_end](Cancellation&) { handler(std::move(*handler_end)); });
  };
}

} // namespace kavro::phonesim
