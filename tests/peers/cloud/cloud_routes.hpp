#pragma once

// The cloud service's REST routes as the host calls them: the self-registration token, the
// registration, the claims and the online-state sync. Each route answers by default as the
// service does; a test may script the next answers of a route (any status and headers, any body,
// a delay before the headers, no answer at all, a body without end). Every request is recorded.

#include "core/net/http_exchange.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kavro::peers {

inline constexpr std::string_view kTokenRoute = "/api/v1/hosts/self-registration-token";
inline constexpr std::string_view kRegisterRoute = "/api/v1/hosts/register";
inline constexpr std::string_view kClaimRoute = "/api/v1/devices/claim-local";
inline constexpr std::string_view kSyncRoute = "/api/v1/devices/sync-local";

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string authorization;   // empty when absent
  std::string host_credential; // x-corvantis-host, empty when absent
  // Every Content-Type field, in the order they came: one, unless a client repeats it.
  std::vector<std::string> content_types;
  std::string body;
};

struct ScriptedReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};
  // The request is read and never answered; the connection stays open until the client leaves.
  bool no_answer = false;
  // After the status and headers (`body` is not sent) the body is streamed in chunks without
  // end, until the client leaves or kEndlessBodyCap bytes have gone: a cap far past any bound a
  // client should keep, so that a client with none cannot fill the machine's memory. How much
  // went, and why it stopped, is kept for endless_bodies().
  bool endless_body = false;
};

inline constexpr std::uint64_t kEndlessBodyCap = 256ULL * 1024 * 1024;

// How one endless body ended.
struct EndlessBodyEnd {
  // Body bytes written before the writes failed or the cap was reached; what the client had not
  // read yet may still have waited in the two sockets' buffers.
  std::uint64_t sent = 0;
  // The client closed the connection; false when the cap ended the body.
  bool client_left = false;
};

class CloudRoutes {
public:
  // `access_token` is the operator's token the routes accept as Bearer.
  explicit CloudRoutes(std::string access_token);

  // Queues answers for a path, taken one per request before the default answer.
  void script(std::string_view path, ScriptedReply reply);
  // The claim of this serial answers this status (no body) on every attempt.
  void set_claim_status(std::string serial, int status);
  // The host credential that /api/v1/ws/host and the claims accept: the last one issued by a
  // registration, or the one given here.
  void set_host_credential(std::string credential);
  std::string host_credential() const;

  // While held, every request is recorded and then waits for its answer.
  void hold(bool held);
  bool held() const;

  std::vector<RecordedRequest> requests(std::string_view path) const;
  // Every request of every path, in the order they came.
  std::vector<RecordedRequest> all_requests() const;
  std::vector<RecordedRequest> wait_requests(std::string_view path, std::size_t count) const;
  // The most requests of that path that were waiting for their answer at once.
  std::size_t peak_in_flight(std::string_view path) const;
  // Waits until that many endless bodies have ended and returns how each ended, in order.
  std::vector<EndlessBodyEnd> wait_endless_bodies(std::size_t count) const;
  void endless_body_ended(EndlessBodyEnd end);

  // Serves HTTP/1.1 requests on the connection, the first already read, until it closes.
  boost::asio::awaitable<void> serve(net::Stream& stream, net::HttpRequest first);

  // The answer to one request; records it. Used by the server.
  ScriptedReply answer(const RecordedRequest& request);
  void finished(std::string_view path);

private:
  ScriptedReply default_answer(const RecordedRequest& request);

  std::string access_token_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string host_credential_;
  std::size_t registrations_ = 0;
  bool held_ = false;
  std::map<std::string, std::deque<ScriptedReply>, std::less<>> scripts_;
  std::map<std::string, int, std::less<>> claim_statuses_;
  std::map<std::string, std::vector<RecordedRequest>, std::less<>> requests_;
  std::vector<RecordedRequest> all_requests_;
  std::map<std::string, std::size_t, std::less<>> in_flight_;
  std::map<std::string, std::size_t, std::less<>> peak_;
  std::vector<EndlessBodyEnd> endless_bodies_;
};

} // namespace kavro::peers
