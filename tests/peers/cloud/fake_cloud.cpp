/*
 * Runs an HTTP and WebSocket server on one io_context thread and lets test threads steer it and
 * wait on its record. accept_loop gives each TCP connection its own coroutine, which does the TLS
 * handshake if configured and then runs serve_socket to route, refuse, hang or upgrade the first
 * request. What tests read back (upgrades, frames, pongs, ends) and the fault counts sit in State
 * under one mutex, with a condition variable that wakes the waiting methods. Commands to a live
 * socket go the other way: they are posted to the io_context, so socket work stays on the server
 * thread.
 */
#include "tests/peers/cloud/fake_cloud.hpp"

#include "core/net/websocket.hpp"
#include "tests/peers/cloud/cloud_routes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kavro::peers {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// How long a wait for what the test expects may take: only a fault reaches it (as the tests'
// own hang limit, three minutes).
constexpr auto kWaitLimit = std::chrono::minutes(3);
// Compared with the whole request target, so the same path with a query string is refused.
constexpr std::string_view kHostPath = "/api/v1/ws/host";

// One accepted WebSocket. frames, pongs and ended are guarded by State::mutex, while paused and
// reading are touched on the server thread alone. The functions are set before the connection is
// published and not changed afterwards, so a test thread may call them without the lock.
struct Connection {
  explicit Connection(asio::io_context& context) : reading(context) {
    // With an expiry that is never reached, a wait on this timer ends only through cancel().
    reading.expires_at(asio::steady_timer::time_point::max());
  }
  // Cancelled to let a connection that does not read begin reading.
  asio::steady_timer reading;
  bool paused = false;
  std::function<void(std::string)> send_text;
  std::function<void()> ping;
  std::function<void()> close;
  std::function<void()> reset;
  std::vector<CloudFrame> frames;
  std::size_t pongs = 0;
  bool ended = false;
};

} // namespace

struct FakeCloud::State {
  FakeCloudOptions options;
  std::shared_ptr<CloudRoutes> routes;
  // Declared before the acceptor and the connections, whose I/O objects refer to it: members are
  // destroyed in reverse order, so the context outlives them.
  asio::io_context context;
  std::optional<asio::ssl::context> tls;
  tcp::acceptor acceptor{context};
  std::thread thread;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<CloudUpgrade> upgrades;
  std::vector<std::shared_ptr<Connection>> connections;
  std::size_t refuse_upgrades = 0;
  std::size_t hang_upgrades = 0;
  std::size_t stop_reading = 0;
  // Takes one from a fault's count: whether this request or connection gets the fault.
  bool take_fault(std::size_t& count) {
    std::lock_guard lock(mutex);
    if (count == 0)
      return false;
    // With a count of 2, two calls return true and the third returns false, leaving the count at
    // 0.
    --count;
    return true;
  }

  // The predicate runs with the mutex held, so it may read the record but must not lock it again.
  // Running into the limit is not reported, so callers look at the record once more afterwards.
  template <class Predicate> void wait(Predicate&& ready) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, kWaitLimit, ready);
  }
  // Each change a waiter may depend on goes through here: made under the mutex, then announced.
  // The change must not call anything that takes the mutex itself, which is not recursive.
  void update(const std::function<void()>& change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }
  // Hands out shared ownership, so the caller can use the connection after the lock is released.
  // An index not yet accepted gives null, and the commands built on this then do nothing.
  std::shared_ptr<Connection> connection(std::size_t index) {
    std::lock_guard lock(mutex);
    return index < connections.size() ? connections[index] : nullptr;
  }
};

namespace {

// The WebSocket Close code of an orderly end.
constexpr std::uint16_t kNormalClosure = 1000;

// Serves a single request per connection. With routes, a plain request goes to them and is not
// recorded here; anything else is judged as an upgrade and recorded, whether or not it succeeds.
asio::awaitable<void> serve_socket(std::shared_ptr<FakeCloud::State> state, net::Stream stream) {
  auto read = co_await net::read_request(stream);
  if (!read)
    co_return;
  net::HttpRequest request = std::move(*read);
  if (state->routes && !request.websocket_upgrade) {
    co_await state->routes->serve(stream, std::move(request));
    co_return;
  }
  CloudUpgrade upgrade{request.target, std::string(request.header("Authorization")), false};
  // A registration through the routes issues the credential the upgrade then accepts.
  const std::string credential = state->routes && !state->routes->host_credential().empty()
                                     ? state->routes->host_credential()
                                     : state->options.credential;
  // Hanging is decided first, and a hung request does not use up a refusal. With one of each set,
  // the first request hangs, the second gets 401 and the third is judged by its path and
  // credential.
  const bool hung = state->take_fault(state->hang_upgrades);
  const bool refused = !hung && state->take_fault(state->refuse_upgrades);
  upgrade.accepted = !hung && !refused && request.websocket_upgrade &&
                     request.target == kHostPath && upgrade.authorization == "Host " + credential;
  // Recorded before any answer is written, so a host that has seen its answer is already in the
  // record.
  state->update([&] { state->upgrades.push_back(upgrade); });
  if (hung) {
    // Holds the socket open until the host gives up and closes it.
    static_cast<void>(co_await net::read_request(stream));
    co_return;
  }
  if (!upgrade.accepted) {
    net::HttpResponse refusal{
        401, request.version, {{"Content-Type", "text/plain"}}, "unauthorized", false};
    co_await net::write_response(stream, refusal);
    co_return;
  }
  auto accepted = co_await net::WebSocket::accept(std::move(stream), request, {});
  if (!accepted)
    co_return;
  // Shared because the write pump, the pong handler's socket and the close and reset functions
  // outlast single steps of this coroutine.
  auto socket = std::make_shared<net::WebSocket>(std::move(*accepted));

  auto connection = std::make_shared<Connection>(state->context);
  // Taken only after a completed handshake, so refused or hung upgrades do not use up this count.
  connection->paused = state->take_fault(state->stop_reading);
  // What the connection sends, one write at a time: a text, or a ping for none.
  auto outgoing = std::make_shared<std::deque<std::optional<std::string>>>();
  auto writing = std::make_shared<bool>(false);
  auto pump_holder = std::make_shared<std::function<void()>>();
  auto& context = state->context;
  *pump_holder = [&context, socket, outgoing, writing, pump_holder] {
    // While a write is under way a call returns at once; the entry it was made for is picked up
    // when that write finishes and pumps again. An empty queue ends the chain.
    if (*writing || outgoing->empty())
      return;
    *writing = true;
    asio::co_spawn(
        context,
        [socket, outgoing, writing, pump_holder]() -> asio::awaitable<void> {
          // The entry stays at the front during the write. Texts queued meanwhile go to the back
          // of the deque, which leaves references to existing elements valid.
          auto written = outgoing->front() ? co_await socket->write_text(*outgoing->front())
                                           : co_await socket->ping();
          outgoing->pop_front();
          *writing = false;
          // A failed write stops the chain. The holder is checked too, because the read loop may
          // have ended and emptied it while this write was suspended.
          if (written && *pump_holder)
            (*pump_holder)();
        },
        asio::detached);
  };
  // Called from test threads. The post moves the work to the server thread, the only one that
  // touches the queue and the writing flag, so neither needs a lock.
  connection->send_text = [&context, outgoing, pump_holder](std::string text) {
    asio::post(context, [outgoing, pump_holder, text = std::move(text)]() mutable {
      outgoing->push_back(std::move(text));
      (*pump_holder)();
    });
  };
  connection->ping = [&context, outgoing, pump_holder] {
    asio::post(context, [outgoing, pump_holder] {
      outgoing->push_back(std::nullopt);
      (*pump_holder)();
    });
  };
  // Raw pointers: the socket must not keep the state (and its io_context) alive.
  socket->on_pong(
      [shared = state.get(), raw = connection.get()] { shared->update([raw] { ++raw->pongs; }); });
  // Does not pass through the outgoing queue, so it does not wait for texts still queued there.
  connection->close = [&context, socket] {
    asio::co_spawn(
        context,
        [socket]() -> asio::awaitable<void> {
          static_cast<void>(co_await socket->close(kNormalClosure));
        },
        asio::detached);
  };
  connection->reset = [&context, socket] { asio::post(context, [socket] { socket->reset(); }); };
  // Published last, when all functions are in place. The position in this vector is the index
  // tests use, and nothing is removed, so an index stays valid after its connection ends.
  state->update([&] { state->connections.push_back(connection); });

  // Nothing suspends between publishing and this wait, so a resume posted by a test cannot run on
  // this thread before the timer is being waited on.
  if (connection->paused) {
    boost::system::error_code resumed;
    co_await connection->reading.async_wait(asio::redirect_error(asio::use_awaitable, resumed));
  }
  while (true) {
    auto message = co_await socket->read();
    // Any failed read ends the loop, whether the peer closed, the link broke or a test reset the
    // socket.
    if (!message)
      break;
    CloudFrame frame{message->text, std::move(message->bytes)};
    state->update([&] { connection->frames.push_back(std::move(frame)); });
  }
  state->update([&] { connection->ended = true; });
  // Breaks the cycle of the write pump that holds itself.
  asio::post(state->context, [pump_holder] { *pump_holder = nullptr; });
}

// Runs until accepting fails. Connections are spawned rather than awaited, so a hung or paused one
// does not keep the next from being accepted.
asio::awaitable<void> accept_loop(std::shared_ptr<FakeCloud::State> state) {
  while (true) {
    boost::system::error_code error;
    tcp::socket socket =
        co_await state->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
    if (error)
      co_return;
    if (state->tls) {
      asio::co_spawn(
          state->context,
          [state, socket = std::move(socket)]() mutable -> asio::awaitable<void> {
            // The handshake belongs to the connection's own coroutine, so a slow client does not
            // block accepting. A client that rejects the certificate leaves no upgrade in the
            // record.
            auto secured = co_await net::Stream::accept_tls(std::move(socket), *state->tls);
            if (!secured)
              co_return;
            co_await serve_socket(state, std::move(*secured));
          },
          asio::detached);
    } else {
      asio::co_spawn(state->context, serve_socket(state, net::Stream(std::move(socket))),
                     asio::detached);
    }
  }
}

} // namespace

FakeCloud::FakeCloud(FakeCloudOptions options) : FakeCloud(std::move(options), nullptr) {}

FakeCloud::FakeCloud(FakeCloudOptions options, std::shared_ptr<CloudRoutes> routes)
    : FakeCloud(std::move(options), std::move(routes), 0) {}

// The other constructors end here. Port 0 lets the system choose a free one, which port() reports.
// Unreadable TLS files or a port that cannot be bound throw before the thread exists.
FakeCloud::FakeCloud(FakeCloudOptions options, std::shared_ptr<CloudRoutes> routes,
                     std::uint16_t port)
    : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->routes = std::move(routes);
  if (state_->options.tls) {
    state_->tls.emplace(asio::ssl::context::tls_server);
    state_->tls->use_certificate_chain_file(state_->options.tls->certificate.string());
    state_->tls->use_private_key_file(state_->options.tls->key.string(), asio::ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  state_->acceptor.open(endpoint.protocol());
  // Lets a fixed port be bound again while closed connections of an earlier run linger in
  // TIME_WAIT.
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  // Spawned before the thread starts, because run() returns at once when it has no work. The
  // socket already listens, so clients can connect as soon as the constructor returns.
  asio::co_spawn(state_->context, accept_loop(state_), asio::detached);
  state_->thread = std::thread([state = state_] { state->context.run(); });
}

FakeCloud::~FakeCloud() {
  // Makes run() return without waiting for open connections; the join would otherwise block for as
  // long as the accept loop lives.
  state_->context.stop();
  state_->thread.join();
}

std::uint16_t FakeCloud::port() const {
  return state_->acceptor.local_endpoint().port();
}

std::string FakeCloud::url() const {
  return std::string(state_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) +
         std::string(kHostPath);
}

// Returns the whole record, which may hold more than count entries.
std::vector<CloudUpgrade> FakeCloud::wait_upgrades(std::size_t count) {
  state_->wait([&] { return state_->upgrades.size() >= count; });
  return upgrades();
}

std::vector<CloudUpgrade> FakeCloud::upgrades() const {
  std::lock_guard lock(state_->mutex);
  return state_->upgrades;
}

std::size_t FakeCloud::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections.size();
}

std::vector<CloudFrame> FakeCloud::wait_frames(std::size_t connection, std::size_t count) {
  state_->wait([&] {
    return connection < state_->connections.size() &&
           state_->connections[connection]->frames.size() >= count;
  });
  // The wait has released the lock, so the index is checked again: after a timeout the connection
  // may still not exist.
  std::lock_guard lock(state_->mutex);
  if (connection >= state_->connections.size())
    return {};
  return state_->connections[connection]->frames;
}

bool FakeCloud::wait_ended(std::size_t connection) {
  state_->wait([&] {
    return connection < state_->connections.size() && state_->connections[connection]->ended;
  });
  std::lock_guard lock(state_->mutex);
  return connection < state_->connections.size() && state_->connections[connection]->ended;
}

void FakeCloud::send_text(std::size_t connection, std::string text) {
  if (auto found = state_->connection(connection))
    found->send_text(std::move(text));
}

void FakeCloud::ping(std::size_t connection) {
  if (auto found = state_->connection(connection))
    found->ping();
}

bool FakeCloud::wait_pongs(std::size_t connection, std::size_t count) {
  state_->wait([&] {
    return connection < state_->connections.size() &&
           state_->connections[connection]->pongs >= count;
  });
  std::lock_guard lock(state_->mutex);
  return connection < state_->connections.size() && state_->connections[connection]->pongs >= count;
}

void FakeCloud::close(std::size_t connection) {
  if (auto found = state_->connection(connection))
    found->close();
}

void FakeCloud::reset(std::size_t connection) {
  if (auto found = state_->connection(connection))
    found->reset();
}

void FakeCloud::refuse_next_upgrades(std::size_t count) {
  // Replaces what is left of an earlier count rather than adding to it, so 0 cancels the fault.
  // The same holds for the two setters below.
  state_->update([&] { state_->refuse_upgrades = count; });
}

void FakeCloud::hang_next_upgrades(std::size_t count) {
  state_->update([&] { state_->hang_upgrades = count; });
}

void FakeCloud::stop_reading_next(std::size_t count) {
  state_->update([&] { state_->stop_reading = count; });
}

void FakeCloud::resume_reading(std::size_t connection) {
  if (auto found = state_->connection(connection))
    asio::post(state_->context, [found] {
      found->paused = false;
      // Ends the wait in serve_socket with an error code that is ignored there, and reading
      // begins. Posted because a timer must not be used from two threads at once. On a connection
      // that is not paused there is no wait to cancel.
      found->reading.cancel();
    });
}

} // namespace kavro::peers
