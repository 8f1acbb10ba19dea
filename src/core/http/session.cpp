/*
 * Runs HTTP transfers on libcurl's multi interface, driven by Asio. Session::send configures an
 * easy handle and adds it; curl then asks for waits through on_socket and on_timer, and their
 * handlers call back into curl, which fills the Transfer through on_header and on_write and draws
 * a streamed body through on_read. send returns once the final head is in; next_chunk then takes
 * the body, resuming curl where on_write paused it. One mutex per session guards curl and this
 * state: curl's callbacks run with it held and must not take it.
 */
#include "core/http/session.hpp"

#include "core/async/notify.hpp"
#include "core/http/resolver.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>
#include <curl/curl.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kavro::http {
namespace detail {

namespace asio = boost::asio;

struct SessionCore;

// One socket curl asked to watch, wrapped (not owned) by an Asio descriptor.
struct SocketWatch {
  SocketWatch(asio::any_io_executor executor, curl_socket_t socket)
      : fd(socket), descriptor(std::move(executor), socket) {}
  curl_socket_t fd;
  asio::posix::stream_descriptor descriptor;
  // What curl last asked for. The two flags after it say which waits are running, as an Asio wait
  // reports once and is then started again.
  int wanted = CURL_POLL_NONE;
  bool reading = false;
  bool writing = false;
  // Set when the watch is stopped. A handler already queued then leaves curl alone, since the
  // number may belong to another socket by now.
  bool closed = false;
};

// One request with its reply. send holds it until the head is in, then the Response does; when the
// last owner lets go, ~Transfer takes the handle out of curl.
struct Transfer : std::enable_shared_from_this<Transfer> {
  // Keeps curl's multi handle alive while a transfer exists, even after its Session is gone.
  std::shared_ptr<SessionCore> core;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  std::string url;
  std::string method;
  // curl keeps a pointer to these bytes, not a copy, so they must not change or move while the
  // handle lives.
  std::string body_bytes;
  std::shared_ptr<BodySource> body_source;
  // The addresses on_open_socket lets through; with an empty list it refuses every one.
  std::vector<url::IpAddress> admitted;
  std::optional<std::string> proxy;
  std::optional<std::string> no_proxy;
  std::string ca_file;

  // Reply head.
  bool head_done = false;
  int status = 0;
  Headers headers;
  // This count and the next run over all heads of the transfer, interim ones included; only
  // `headers` is emptied at a new status line.
  std::size_t header_fields = 0;
  std::size_t header_bytes = 0;
  bool header_too_large = false;

  // Reply body: the chunk waiting to be taken. Pieces that arrive before it is taken join it up
  // to `chunk_limit` bytes; curl is paused when the next piece would pass that.
  std::string chunk;
  std::size_t chunk_limit = 0;
  bool receive_paused = false;

  // Streamed request body.
  std::string upload;
  // How much of `upload` curl has taken; at its full size on_read asks the source for more.
  std::size_t upload_offset = 0;
  bool upload_ended = false;
  bool upload_failed = false;
  // True while a fetch_upload is under way, so that on_read does not start a second one.
  bool upload_reading = false;
  bool send_paused = false;

  bool done = false;
  // Tells a refusal by on_open_socket from other connect failures, for which curl gives the same
  // code.
  bool address_refused = false;
  CURLcode result = CURLE_OK;

  // Notified when the head is complete, when body bytes arrive and when the transfer ends; the
  // waiter checks the state again to learn which.
  async::Notify wake;

  ~Transfer();
};

struct SessionCore : std::enable_shared_from_this<SessionCore> {
  explicit SessionCore(asio::any_io_executor executor) : executor(executor), timer(executor) {
    multi = curl_multi_init();
  }
  // Each transfer holds the core, so none is left here. The cleanup comes first because closing
  // the kept connections calls on_close_socket, which still uses `sockets`.
  ~SessionCore() {
    std::lock_guard lock(mutex);
    curl_multi_cleanup(multi);
    for (auto& [fd, watch] : sockets)
      stop_watch(*watch);
  }

  // Releases the descriptor instead of closing it, as curl owns the socket. This has to happen
  // while the socket is open, so that Asio can still deregister it.
  void stop_watch(SocketWatch& watch) {
    watch.closed = true;
    boost::system::error_code ignored;
    watch.descriptor.cancel(ignored);
    (void)watch.descriptor.release();
  }

  // Runs curl on a socket event or the timer, then collects finished transfers. Called with the
  // lock held.
  void act(curl_socket_t socket, int events) {
    int running = 0;
    curl_multi_socket_action(multi, socket, events, &running);
    collect();
  }

  // curl only queues the result of a finished transfer, so this follows the calls that may finish
  // one.
  void collect() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE)
        continue;
      // The plain pointer still holds: ~Transfer removes its handle from curl under the same lock,
      // and no message stays behind.
      Transfer* transfer = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
      if (transfer == nullptr)
        continue;
      transfer->done = true;
      transfer->result = message->data.result;
      transfer->wake.notify_one();
    }
  }

  // Starts the wanted waits that are not yet running, with the lock held. Asio never runs a
  // handler inside async_wait, so on_ready can take the lock itself.
  void arm(const std::shared_ptr<SocketWatch>& watch) {
    // Handlers hold the core weakly, so that a pending wait does not keep a dropped session alive,
    // but the watch strongly, as it may leave `sockets` before they run.
    const std::weak_ptr<SessionCore> weak = weak_from_this();
    const bool want_read = watch->wanted == CURL_POLL_IN || watch->wanted == CURL_POLL_INOUT;
    const bool want_write = watch->wanted == CURL_POLL_OUT || watch->wanted == CURL_POLL_INOUT;
    if (want_read && !watch->reading) {
      watch->reading = true;
      watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                   [weak, watch](const boost::system::error_code& error) {
                                     on_ready(weak, watch, error, CURL_CSELECT_IN);
                                   });
    }
    if (want_write && !watch->writing) {
      watch->writing = true;
      watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                   [weak, watch](const boost::system::error_code& error) {
                                     on_ready(weak, watch, error, CURL_CSELECT_OUT);
                                   });
    }
  }

  static void on_ready(const std::weak_ptr<SessionCore>& weak,
                       const std::shared_ptr<SocketWatch>& watch,
                       const boost::system::error_code& error, int event) {
    // Declared before the lock: if this is the last reference, the mutex is unlocked before
    // ~SessionCore takes it again and destroys it.
    const auto core = weak.lock();
    if (!core)
      return;
    std::lock_guard lock(core->mutex);
    if (event == CURL_CSELECT_IN)
      watch->reading = false;
    else
      watch->writing = false;
    if (error || watch->closed)
      return;
    core->act(watch->fd, event);
    // act may have stopped this watch through a callback. If not, the wait that just ended is
    // started again as far as curl still wants it.
    if (!watch->closed)
      core->arm(watch);
  }

  static int on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
    auto* core = static_cast<SessionCore*>(user);
    auto found = core->sockets.find(socket);
    if (what == CURL_POLL_REMOVE) {
      if (found != core->sockets.end()) {
        core->stop_watch(*found->second);
        core->sockets.erase(found);
      }
      return 0;
    }
    if (found == core->sockets.end())
      found = core->sockets.emplace(socket, std::make_shared<SocketWatch>(core->executor, socket))
                  .first;
    // A running wait for a direction curl has dropped is not cancelled: its event still goes to
    // curl, and arm then starts only what `wanted` names.
    found->second->wanted = what;
    core->arm(found->second);
    return 0;
  }

  // curl has a single timer, and each call replaces it: -1 ends it, 0 asks for a run at once. Even
  // 0 goes through the Asio timer, because curl must not be driven from inside its own callback.
  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* core = static_cast<SessionCore*>(user);
    core->timer.cancel();
    if (timeout_ms < 0)
      return 0;
    core->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    const std::weak_ptr<SessionCore> weak = core->weak_from_this();
    core->timer.async_wait([weak](const boost::system::error_code& error) {
      if (error)
        return;
      const auto locked = weak.lock();
      if (!locked)
        return;
      std::lock_guard lock(locked->mutex);
      locked->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // Separate from the constructor, since the callbacks need weak_from_this, which works only once
  // a shared_ptr owns the core. The plain `this` stays good because ~SessionCore cleans up the
  // multi handle.
  void install_callbacks() {
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &SessionCore::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &SessionCore::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  // Applies the pause state of both directions.
  void update_pause(Transfer& transfer) {
    // The call sets both directions at once, so leaving one out would resume it. Resuming can run
    // on_write within this call, so callers clear their flag beforehand: the callback may set it
    // again.
    curl_easy_pause(transfer.easy, (transfer.receive_paused ? CURLPAUSE_RECV : 0) |
                                       (transfer.send_paused ? CURLPAUSE_SEND : 0));
    collect();
  }

  asio::any_io_executor executor;
  asio::steady_timer timer;
  CURLM* multi = nullptr;
  std::map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets;
  std::mutex mutex;
};

Transfer::~Transfer() {
  if (easy != nullptr) {
    // Removing the handle can run on_socket and on_timer, which rely on the lock. It is let go
    // before the `core` member, whose release may destroy the mutex.
    std::lock_guard lock(core->mutex);
    curl_multi_remove_handle(core->multi, easy);
    curl_easy_cleanup(easy);
  }
  // curl uses the lists without copying them, so they are freed after the handle.
  curl_slist_free_all(header_list);
  curl_slist_free_all(resolve_list);
}

namespace {

// Sees the address curl is about to connect to, wherever it came from. An address outside the list
// gets no socket, and curl counts that as a failed connect.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* transfer = static_cast<Transfer*>(user);
  const auto ip = ip_address_of(&address->addr);
  if (!ip || std::find(transfer->admitted.begin(), transfer->admitted.end(), *ip) ==
                 transfer->admitted.end()) {
    transfer->address_refused = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The watch goes before the close: the system may give the same number to the next socket, and
// on_socket would then find the old watch under it.
int on_close_socket(void* user, curl_socket_t socket) {
  auto* core = static_cast<SessionCore*>(user);
  const auto found = core->sockets.find(socket);
  if (found != core->sockets.end()) {
    core->stop_watch(*found->second);
    core->sockets.erase(found);
  }
  return ::close(socket);
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // A status line is no field, even when its reason phrase holds a colon.
  const bool field = !line.starts_with("HTTP/") && line.find(':') != std::string_view::npos;
  transfer->header_bytes += line.size();
  transfer->header_fields += field ? 1 : 0;
  if (transfer->header_bytes > kMaxReplyHeaderBytes ||
      transfer->header_fields > kMaxReplyHeaderFields) {
    // Anything but the size handed in makes curl fail the transfer.
    transfer->header_too_large = true;
    return 0;
  }
  if (line.starts_with("HTTP/")) {
    // A new head begins, so the fields of an interim reply before it, such as 100 Continue, are
    // dropped.
    transfer->headers.clear();
  } else if (line == "\r\n" || line == "\n") {
    // A blank line ends each head, but a status below 200 is interim: after a 100 and then a 200,
    // send wakes for the 200 only.
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && !transfer->head_done) {
      transfer->status = static_cast<int>(status);
      transfer->head_done = true;
      transfer->wake.notify_one();
    }
  } else if (field) {
    const std::size_t colon = line.find(':');
    transfer->headers.push_back(
        {std::string(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1)))});
  }
  return size * count;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  // Pausing consumes nothing; curl offers the same piece again once resumed. With a limit of 16384
  // and 10000 bytes waiting, a piece of 6384 still joins and one of 7000 pauses. An empty chunk
  // takes a piece of any size, or an oversized one would never get through.
  if (!transfer->chunk.empty() && transfer->chunk.size() + size * count > transfer->chunk_limit) {
    transfer->receive_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // Body bytes before a completed head settle the status here, so that send can return; the wake
  // below serves both.
  if (!transfer->head_done) {
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    transfer->status = static_cast<int>(status);
    transfer->head_done = true;
  }
  // Room for a whole chunk at once (no more than the announced body), so the pieces that join it
  // are copied once rather than at every growth. A reader that handed its spent chunk back left
  // that room already, and nothing is allocated.
  if (transfer->chunk.empty()) {
    // Stays -1 when no length is announced, and the whole limit is reserved. With 500 bytes
    // announced and a first piece of 200, it reserves 500.
    curl_off_t length = -1;
    curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    const std::size_t room = length >= 0 ? static_cast<std::size_t>(length) : transfer->chunk_limit;
    transfer->chunk.reserve(std::max(size * count, std::min(room, transfer->chunk_limit)));
  }
  transfer->chunk.append(data, size * count);
  transfer->wake.notify_one();
  return size * count;
}

// Reads one piece from the source, which it holds by its own reference, so the read may outlast
// the transfer.
asio::awaitable<void> fetch_upload(std::weak_ptr<Transfer> weak,
                                   std::shared_ptr<BodySource> source) {
  // on_read spawns this under the session's lock, and co_spawn may run it inline up to its first
  // suspension: leave the callback first, or a source that answers at once would take the lock
  // its own caller holds.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  Result<std::string> piece = fail(std::string());
  // An exception would vanish with the detached coroutine and leave curl paused, so it counts as a
  // failed read.
  try {
    piece = co_await source->read();
  } catch (...) {
    piece = fail(std::string());
  }
  // Declared before the lock, so that if this is the last reference ~Transfer can take the mutex
  // after it is unlocked.
  const auto transfer = weak.lock();
  if (!transfer)
    co_return;
  std::lock_guard lock(transfer->core->mutex);
  transfer->upload_reading = false;
  transfer->upload.clear();
  if (!piece)
    transfer->upload_failed = true;
  else if (piece->empty())
    transfer->upload_ended = true;
  else
    transfer->upload = std::move(*piece);
  transfer->upload_offset = 0;
  // curl has to be resumed after a failure and at the end too, since only on_read can report
  // either to it.
  if (transfer->send_paused) {
    transfer->send_paused = false;
    transfer->core->update_pause(*transfer);
  }
}

// Empties the current piece before asking for another: 10 bytes go into a 4-byte buffer as 4, 4
// and 2.
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  // curl ends the transfer with CURLE_ABORTED_BY_CALLBACK, which error_of turns into send_failed.
  if (transfer->upload_failed)
    return CURL_READFUNC_ABORT;
  if (transfer->upload_offset < transfer->upload.size()) {
    const std::size_t length =
        std::min(size * count, transfer->upload.size() - transfer->upload_offset);
    std::memcpy(buffer, transfer->upload.data() + transfer->upload_offset, length);
    transfer->upload_offset += length;
    return length;
  }
  // Returning 0 tells curl the body is complete, so a piece that is merely not there yet has to be
  // a pause instead.
  if (transfer->upload_ended)
    return 0;
  if (!transfer->upload_reading) {
    transfer->upload_reading = true;
    // The transfer is owned by its Response or send(); the fetch holds it weakly.
    asio::co_spawn(transfer->core->executor,
                   fetch_upload(transfer->weak_from_this(), transfer->body_source), asio::detached);
  }
  transfer->send_paused = true;
  return CURL_READFUNC_PAUSE;
}

TransferError error_of(const Transfer& transfer) {
  // Asked first, because curl reports the stopped header as a write error, which would come out as
  // `other`.
  if (transfer.header_too_large)
    return TransferError::header_too_large;
  switch (transfer.result) {
  case CURLE_OPERATION_TIMEDOUT:
    return TransferError::timed_out;
  case CURLE_COULDNT_CONNECT:
  case CURLE_COULDNT_RESOLVE_HOST:
  case CURLE_COULDNT_RESOLVE_PROXY:
    return transfer.address_refused ? TransferError::address_refused
                                    : TransferError::connect_failed;
  case CURLE_SSL_CONNECT_ERROR:
  case CURLE_PEER_FAILED_VERIFICATION:
  case CURLE_SSL_CACERT_BADFILE:
  case CURLE_SSL_CERTPROBLEM:
  case CURLE_SSL_CIPHER:
  case CURLE_SSL_ISSUER_ERROR:
  case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
  case CURLE_SSL_INVALIDCERTSTATUS:
    return TransferError::tls_failed;
  case CURLE_SEND_ERROR:
  case CURLE_ABORTED_BY_CALLBACK:
  case CURLE_READ_ERROR:
    return TransferError::send_failed;
  case CURLE_RECV_ERROR:
  case CURLE_PARTIAL_FILE:
  case CURLE_GOT_NOTHING:
  case CURLE_WEIRD_SERVER_REPLY:
    return TransferError::receive_failed;
  default:
    return TransferError::other;
  }
}

} // namespace
} // namespace detail

namespace {

namespace asio = boost::asio;
using detail::SessionCore;
using detail::Transfer;

// A limit as curl takes it, in milliseconds: never 0, which curl reads as no limit.
long curl_limit(std::chrono::milliseconds limit) {
  // A limit of 0 or below becomes 1 ms and so runs out almost at once.
  return std::max<long>(static_cast<long>(limit.count()), 1L);
}

// Sets up the easy handle of a transfer; false when curl refuses an option.
bool configure(Transfer& transfer, TransferOptions& options) {
  CURL* easy = transfer.easy;
  bool ok = true;
  // After the first refused option the later ones are not set, and `ok` stays false.
  const auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
  };
  transfer.url = std::move(options.url);
  transfer.method = std::move(options.method);
  set(CURLOPT_URL, transfer.url.c_str());
  set(CURLOPT_PRIVATE, static_cast<void*>(&transfer));
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, curl_limit(options.connect_timeout));
  set(CURLOPT_TIMEOUT_MS, options.total_timeout ? curl_limit(*options.total_timeout) : 0L);
  if (options.ca_file) {
    transfer.ca_file = options.ca_file->string();
    set(CURLOPT_CAINFO, transfer.ca_file.c_str());
  }
  if (options.buffer_size)
    set(CURLOPT_BUFFERSIZE, *options.buffer_size);
  transfer.chunk_limit =
      static_cast<std::size_t>(options.buffer_size.value_or(CURL_MAX_WRITE_SIZE));
  // The connection is neither taken from the kept ones nor kept afterwards.
  if (options.fresh_connection) {
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
  }
  transfer.proxy = std::move(options.proxy);
  transfer.no_proxy = std::move(options.no_proxy);
  // Without a value here curl reads the environment itself; a given one replaces what it would
  // find there.
  if (transfer.proxy)
    set(CURLOPT_PROXY, transfer.proxy->c_str());
  if (transfer.no_proxy)
    set(CURLOPT_NOPROXY, transfer.no_proxy->c_str());

  // The open callback gets the transfer for its list, the close callback the core, because a kept
  // connection may be closed after its transfer is gone.
  transfer.admitted = std::move(options.pinning.admitted);
  set(CURLOPT_OPENSOCKETFUNCTION, &detail::on_open_socket);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&transfer));
  set(CURLOPT_CLOSESOCKETFUNCTION, &detail::on_close_socket);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(transfer.core.get()));
  for (const std::string& entry : options.pinning.resolve)
    transfer.resolve_list = curl_slist_append(transfer.resolve_list, entry.c_str());
  if (transfer.resolve_list != nullptr)
    set(CURLOPT_RESOLVE, transfer.resolve_list);

  set(CURLOPT_HEADERFUNCTION, &detail::on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set(CURLOPT_WRITEFUNCTION, &detail::on_write);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));

  bool has_content_type = false;
  for (const Header& header : options.headers) {
    // Only the presence is used: the view points into a temporary list that is gone after this
    // statement.
    has_content_type = has_content_type || find_header({header}, "Content-Type").has_value();
    // "Name:" would delete a header of curl's; "Name;" sends it empty.
    const std::string line =
        header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    transfer.header_list = curl_slist_append(transfer.header_list, line.c_str());
  }
  // A name with nothing after the colon removes curl's own header. Without "Expect: 100-continue"
  // a larger body is sent without waiting for the server's go-ahead.
  transfer.header_list = curl_slist_append(transfer.header_list, "Expect:");
  // Otherwise curl would label a body sent as POST fields as a web form.
  if (!has_content_type)
    transfer.header_list = curl_slist_append(transfer.header_list, "Content-Type:");

  if (auto* bytes = std::get_if<std::string>(&options.body)) {
    // The size is given apart from the bytes, so a body may contain NUL.
    transfer.body_bytes = std::move(*bytes);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.body_bytes.size()));
    set(CURLOPT_POSTFIELDS, transfer.body_bytes.data());
    // POST fields already imply POST; other methods replace only the word in the request line.
    if (transfer.method != "POST")
      set(CURLOPT_CUSTOMREQUEST, transfer.method.c_str());
  } else if (auto* source = std::get_if<std::shared_ptr<BodySource>>(&options.body)) {
    // An upload is a PUT to curl, hence the method set below. As no size is given, curl sends the
    // body chunked.
    transfer.body_source = std::move(*source);
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_READFUNCTION, &detail::on_read);
    set(CURLOPT_READDATA, static_cast<void*>(&transfer));
    set(CURLOPT_CUSTOMREQUEST, transfer.method.c_str());
  } else if (transfer.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (transfer.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, transfer.method.c_str());
  }
  set(CURLOPT_HTTPHEADER, transfer.header_list);
  return ok;
}

} // namespace

Response::Response(std::shared_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const {
  // Needs no lock: the status is written only until head_done is set, and send saw that flag under
  // the lock.
  return transfer_->status;
}

const Headers& Response::headers() const {
  return transfer_->headers;
}

std::optional<std::uint64_t> Response::content_length() const {
  const auto value = find_header(transfer_->headers, "Content-Length");
  if (!value || value->empty())
    return std::nullopt;
  std::uint64_t length = 0;
  // The number has to fill the whole value and fit 64 bits: "12, 12", "+5" and an overflowing
  // length all count as no length.
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (error != std::errc() || end != value->data() + value->size())
    return std::nullopt;
  return length;
}

// Each call starts with a string that has no room to hand back, so on_write allocates for the next
// chunk; the other overload avoids that when the caller passes the same string again.
asio::awaitable<std::expected<std::optional<std::string>, TransferError>> Response::next_chunk() {
  std::string piece;
  auto next = co_await next_chunk(piece);
  if (!next)
    co_return std::unexpected(next.error());
  if (!*next)
    co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(piece));
}

asio::awaitable<std::expected<bool, TransferError>> Response::next_chunk(std::string& piece) {
  Transfer& transfer = *transfer_;
  while (true) {
    {
      std::lock_guard lock(transfer.core->mutex);
      if (!transfer.chunk.empty()) {
        // The swap gives the caller's emptied string, with its room, to on_write for the next
        // chunk.
        piece.clear();
        piece.swap(transfer.chunk);
        if (transfer.receive_paused) {
          transfer.receive_paused = false;
          transfer.core->update_pause(transfer);
        }
        co_return true;
      }
      // Looked at only when no chunk is waiting, so bytes received before a failure are delivered
      // ahead of the error.
      if (transfer.done) {
        if (transfer.result != CURLE_OK)
          co_return std::unexpected(detail::error_of(transfer));
        co_return false;
      }
    }
    co_await transfer.wake.notified();
  }
}

Session::Session(asio::any_io_executor executor)
    : core_(std::make_shared<SessionCore>(std::move(executor))) {
  core_->install_callbacks();
}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

asio::awaitable<std::expected<Response, TransferError>> Session::send(TransferOptions options) {
  // Declared outside the locked blocks: on an early return the lock goes first, and ~Transfer can
  // then take it.
  auto transfer = std::make_shared<Transfer>();
  transfer->core = core_;
  {
    std::lock_guard lock(core_->mutex);
    transfer->easy = curl_easy_init();
    // Adding the handle makes curl call on_timer, and that timer's expiry starts the transfer.
    if (transfer->easy == nullptr || !configure(*transfer, options) ||
        curl_multi_add_handle(core_->multi, transfer->easy) != CURLM_OK) {
      co_return std::unexpected(TransferError::other);
    }
  }
  while (true) {
    {
      std::lock_guard lock(core_->mutex);
      // Asked before `done`, as a short reply can finish in the same run of curl. A failure after
      // the head then comes out of next_chunk.
      if (transfer->head_done)
        co_return Response(std::move(transfer));
      if (transfer->done) {
        // A transfer that ended without error but also without a head is no reply.
        co_return std::unexpected(transfer->result == CURLE_OK ? TransferError::receive_failed
                                                               : detail::error_of(*transfer));
      }
    }
    co_await transfer->wake.notified();
  }
}

std::string resolve_entry(std::string_view host, std::uint16_t port,
                          const std::vector<url::IpAddress>& addresses) {
  std::string entry = std::string(host) + ":" + std::to_string(port) + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0)
      entry += ',';
    const bool ipv6 = std::holds_alternative<url::Ipv6Address>(addresses[i]);
    entry +=
        ipv6 ? "[" + url::ip_address_text(addresses[i]) + "]" : url::ip_address_text(addresses[i]);
  }
  return entry;
}

} // namespace kavro::http
