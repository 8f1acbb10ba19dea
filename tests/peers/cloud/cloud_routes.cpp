/*
 * Plays the cloud service on a connection for the tests. serve runs a loop that passes each
 * request to answer, which records it and picks a scripted or default reply; the loop then sits
 * out any hold and delay, sends the reply and calls finished. Connections and test threads share
 * the scripts, records and counters under one mutex, and changed_ wakes tests that wait for
 * requests or ended bodies. Each answer needs its finished with the same path, or the in-flight
 * count stays too high.
 */
#include "tests/peers/cloud/cloud_routes.hpp"

#include "core/http/reason_phrase.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>

namespace kavro::peers {
namespace {

namespace asio = boost::asio;

// How long a wait for what the test expects may take: only a fault reaches it (as the tests'
// own hang limit, three minutes).
constexpr auto kRoutesWaitLimit = std::chrono::minutes(3);

// Escapes quotes and backslashes only, so a"b becomes "a\"b"; the text must hold no control
// characters, which JSON also wants escaped.
std::string json_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + "\"";
}

// The string value of `key` in a compact JSON object the host wrote; empty when absent.
std::string string_member(const std::string& body, std::string_view key) {
  // The match is literal: a blank after the colon would hide the member, and the value ends at the
  // next quote, so it must not contain an escaped one.
  const std::string marker = "\"" + std::string(key) + "\":\"";
  const auto start = body.find(marker);
  if (start == std::string::npos)
    return {};
  const auto from = start + marker.size();
  const auto end = body.find('"', from);
  return end == std::string::npos ? std::string() : body.substr(from, end - from);
}

ScriptedReply json_reply(int status, std::string body) {
  ScriptedReply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = std::move(body);
  return reply;
}

std::vector<std::string> field_values(const net::HttpRequest& request, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [field, value] : request.headers) {
    // HTTP field names ignore case. Every match is kept, not just the first, so that a repeated
    // field shows up in the record.
    if (boost::beast::iequals(field, name))
      values.push_back(value);
  }
  return values;
}

std::string path_of(std::string_view target) {
  // Without a '?' find gives npos and substr keeps the whole target. "/a?b=1" and "/a" share the
  // key "/a" for scripts, records and counts.
  return std::string(target.substr(0, target.find('?')));
}

// Writes the text whole; false when the client has gone.
asio::awaitable<bool> write_text(net::Stream& stream, std::string_view text) {
  co_return co_await stream.write(
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// The reply's head, then 64 KiB chunks of one byte repeated until the writes fail (the client
// left) or the cap is reached; the connection is closed after either.
asio::awaitable<EndlessBodyEnd> stream_endless_body(net::Stream& stream,
                                                    const ScriptedReply& reply) {
  std::string head = "HTTP/1.1 " + http::status_text(reply.status) + "\r\n";
  for (const auto& [name, value] : reply.headers)
    head += name + ": " + value + "\r\n";
  head += "Transfer-Encoding: chunked\r\n\r\n";
  EndlessBodyEnd end;
  // If even the head cannot be written, the loop is skipped and sent stays 0.
  end.client_left = !co_await write_text(stream, head);
  constexpr std::size_t kChunkBytes = 64 * 1024;
  // The chunk size is written in hex: 10000 is 65536, the value of kChunkBytes. The two must
  // change together, or the client loses track of the chunk borders.
  const std::string chunk = "10000\r\n" + std::string(kChunkBytes, 'x') + "\r\n";
  // At 64 KiB a chunk, the 256 MiB cap is reached after 4096 chunks. The closing zero-length chunk
  // is not sent, so to the client the body never ends properly.
  while (!end.client_left && end.sent < kEndlessBodyCap) {
    if (co_await write_text(stream, chunk))
      end.sent += kChunkBytes;
    else
      end.client_left = true;
  }
  stream.close();
  co_return end;
}

asio::awaitable<void> serve_requests(CloudRoutes& routes, net::Stream& stream,
                                     net::HttpRequest request) {
  while (true) {
    RecordedRequest recorded{request.method,
                             request.target,
                             std::string(request.header("Authorization")),
                             std::string(request.header("x-corvantis-host")),
                             field_values(request, "Content-Type"),
                             request.body};
    const std::string path = path_of(recorded.target);
    // The reply is chosen before any waiting. A held request is therefore already on record, and a
    // script added during the hold serves a later request, not this one.
    ScriptedReply reply = routes.answer(recorded);
    boost::system::error_code error;
    while (routes.held()) {
      // Polls with a timer because waiting on the condition variable would block the thread that
      // also runs other coroutines. A release is noticed at the next tick, about 5 ms later at
      // most.
      asio::steady_timer poll(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
      co_await poll.async_wait(asio::redirect_error(asio::use_awaitable, error));
    }
    if (reply.delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, reply.delay);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
    }
    // Comes before no_answer, so a reply with both flags set streams. Hold and delay have already
    // passed by here and apply to both kinds.
    if (reply.endless_body) {
      routes.endless_body_ended(co_await stream_endless_body(stream, reply));
      routes.finished(path);
      co_return;
    }
    if (reply.no_answer) {
      // Reads until the client gives up and closes.
      static_cast<void>(co_await net::read_request(stream));
      routes.finished(path);
      co_return;
    }
    net::HttpResponse response{reply.status, request.version, {}, reply.body, request.keep_alive};
    for (auto& [name, value] : reply.headers)
      response.headers.push_back({name, value});
    const bool sent = co_await net::write_response(stream, response);
    // Runs before the result of the write is looked at, so a client that has gone still lowers the
    // in-flight count.
    routes.finished(path);
    if (!sent || !request.keep_alive)
      co_return;
    auto next = co_await net::read_request(stream);
    if (!next)
      co_return;
    request = std::move(*next);
  }
}

} // namespace

CloudRoutes::CloudRoutes(std::string access_token) : access_token_(std::move(access_token)) {}

void CloudRoutes::script(std::string_view path, ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  // Replies for one path queue up and leave in the order they were scripted.
  scripts_[std::string(path)].push_back(std::move(reply));
}

void CloudRoutes::set_claim_status(std::string serial, int status) {
  std::lock_guard lock(mutex_);
  claim_statuses_[std::move(serial)] = status;
}

void CloudRoutes::set_host_credential(std::string credential) {
  std::lock_guard lock(mutex_);
  host_credential_ = std::move(credential);
}

void CloudRoutes::hold(bool held) {
  std::lock_guard lock(mutex_);
  held_ = held;
}

bool CloudRoutes::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::string CloudRoutes::host_credential() const {
  std::lock_guard lock(mutex_);
  return host_credential_;
}

std::vector<RecordedRequest> CloudRoutes::requests(std::string_view path) const {
  std::lock_guard lock(mutex_);
  // The map compares with std::less<>, so the string_view is looked up without building a string.
  // The result is a copy, which the caller can read without the lock.
  const auto found = requests_.find(path);
  return found == requests_.end() ? std::vector<RecordedRequest>() : found->second;
}

std::vector<RecordedRequest> CloudRoutes::wait_requests(std::string_view path,
                                                        std::size_t count) const {
  std::unique_lock lock(mutex_);
  // The result of the wait is ignored: after the time limit the caller gets what has come so far,
  // perhaps fewer than count, and has to check the size.
  changed_.wait_for(lock, kRoutesWaitLimit, [&] {
    const auto found = requests_.find(path);
    return found != requests_.end() && found->second.size() >= count;
  });
  const auto found = requests_.find(path);
  return found == requests_.end() ? std::vector<RecordedRequest>() : found->second;
}

std::vector<RecordedRequest> CloudRoutes::all_requests() const {
  std::lock_guard lock(mutex_);
  return all_requests_;
}

std::size_t CloudRoutes::peak_in_flight(std::string_view path) const {
  std::lock_guard lock(mutex_);
  const auto found = peak_.find(path);
  return found == peak_.end() ? 0 : found->second;
}

std::vector<EndlessBodyEnd> CloudRoutes::wait_endless_bodies(std::size_t count) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, kRoutesWaitLimit, [&] { return endless_bodies_.size() >= count; });
  return endless_bodies_;
}

void CloudRoutes::endless_body_ended(EndlessBodyEnd end) {
  {
    std::lock_guard lock(mutex_);
    endless_bodies_.push_back(end);
  }
  // Notified after the lock is released, so a woken waiter can take the mutex at once.
  changed_.notify_all();
}

ScriptedReply CloudRoutes::answer(const RecordedRequest& request) {
  ScriptedReply reply;
  {
    std::lock_guard lock(mutex_);
    const std::string path = path_of(request.target);
    requests_[path].push_back(request);
    all_requests_.push_back(request);
    auto& in_flight = in_flight_[path];
    ++in_flight;
    // Keeps the highest count seen. Two requests waiting together raise in_flight to 2 and the
    // peak to 2; finished brings the first back to 0, and the peak stays.
    peak_[path] = std::max(peak_[path], in_flight);
    auto& queue = scripts_[path];
    if (!queue.empty()) {
      // A scripted reply bypasses default_answer with its side effects: a scripted registration
      // issues no credential and leaves the registration count alone.
      reply = std::move(queue.front());
      queue.pop_front();
    } else {
      reply = default_answer(request);
    }
  }
  changed_.notify_all();
  return reply;
}

void CloudRoutes::finished(std::string_view path) {
  std::lock_guard lock(mutex_);
  auto& in_flight = in_flight_[std::string(path)];
  // The count is unsigned, so going below zero would wrap to a huge number and spoil later peaks.
  if (in_flight > 0)
    --in_flight;
}

// Called under the lock.
ScriptedReply CloudRoutes::default_answer(const RecordedRequest& request) {
  const std::string path = path_of(request.target);
  const bool operator_signed = request.authorization == "Bearer " + access_token_;
  if (path == kTokenRoute) {
    if (!operator_signed)
      return json_reply(401, R"({"error":"unauthorized"})");
    return json_reply(200, R"({"registration_token":"registration-token-0123456789abcdef"})");
  }
  if (path == kRegisterRoute) {
    // No token is checked here. Each registration replaces the credential: the second issues
    // issued-credential-2, and claims signed with issued-credential-1 get 401 from then on.
    ++registrations_;
    const std::string id = std::to_string(registrations_);
    host_credential_ = "issued-credential-" + id;
    return json_reply(201, "{\"host_id\":\"host-" + id +
                               "\",\"credential\":" + json_text(host_credential_) + "}");
  }
  // An absent header is recorded as an empty string, which would equal a credential not yet set.
  // The first test keeps such requests unsigned.
  const bool host_signed = !host_credential_.empty() && request.host_credential == host_credential_;
  if (path == kClaimRoute) {
    if (!operator_signed || !host_signed)
      return json_reply(401, R"({"error":"unauthorized"})");
    const std::string serial = string_member(request.body, "adb_serial");
    // Looked up after the signature check, so a badly signed claim gets 401 whatever status was
    // set for its serial.
    if (const auto status = claim_statuses_.find(serial); status != claim_statuses_.end())
      return json_reply(status->second, "");
    return json_reply(200, "{\"device_id\":" + json_text("device-" + serial) +
                               ",\"adb_serial\":" + json_text(serial) + "}");
  }
  if (path == kSyncRoute) {
    if (!operator_signed || !host_signed)
      return json_reply(401, R"({"error":"unauthorized"})");
    return json_reply(200, "{}");
  }
  return json_reply(404, R"({"error":"not found"})");
}

// The stream is held by reference across every suspension, so it and this object must outlive the
// coroutine.
asio::awaitable<void> CloudRoutes::serve(net::Stream& stream, net::HttpRequest first) {
  co_await serve_requests(*this, stream, std::move(first));
}

} // namespace kavro::peers
