#pragma once

// A loopback HTTP server for the page a headless Chromium loads, the browser process, and a
// visit of the shard viewer page (tests/webrtc/browser/shard_viewer.html) from offer to report.

#include "core/json/reader.hpp"
#include "core/net/http_exchange.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/peer_start.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <signal.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kavro::webrtc::testing {

// Answers each request with what `handle` gives for its target and body, one connection at a
// time, on a thread of its own.
class PageServer {
public:
  using Handler = std::function<std::string(const std::string& target, const std::string& body)>;

  explicit PageServer(Handler handle)
      : handle_(std::move(handle)),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;
  ~PageServer() {
    io_.stop();
    thread_.join();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
  // One connection at a time, each answered and closed before the next is taken.
  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code error;
      auto socket = co_await acceptor_.async_accept(
          boost::asio::redirect_error(boost::asio::use_awaitable, error));
      if (error)
        co_return;
      co_await serve(net::Stream(std::move(socket)));
    }
  }

  boost::asio::awaitable<void> serve(net::Stream stream) {
    auto request = co_await net::read_request(stream);
    if (!request)
      co_return;
    const std::string& target = request->target;
    net::HttpResponse response;
    response.version = request->version;
    response.headers = {
        {"Content-Type", target == "/" ? "text/html; charset=utf-8" : "application/json"},
        {"Cache-Control", "no-store"}};
    response.body = handle_(target, request->body);
    response.keep_alive = false;
    co_await net::write_response(stream, response);
    stream.shutdown();
  }

  Handler handle_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// Headless Chromium on `url` with a fresh profile; killed with its process group when dropped,
// and by the kernel when the test ends without dropping it. Its output goes to chromium.log in
// the profile, and its temporary files (the org.chromium.Chromium.* folders) into the profile, so
// that both go with it.
class ChromiumProcess {
public:
  explicit ChromiumProcess(const std::string& url) {
    char pattern[] = "/tmp/kavro-chromium-XXXXXX";
    profile_ = mkdtemp(pattern);
    std::vector<std::string> arguments = {
        "/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
        "--no-first-run", "--disable-background-networking", "--disable-component-update",
        "--disable-sync", "--user-data-dir=" + profile_.string(),
        // Loopback candidates with their addresses, as peers on one machine need them.
        "--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns",
        url};
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (!std::string_view(*entry).starts_with("TMPDIR="))
        environment.emplace_back(*entry);
    }
    environment.push_back("TMPDIR=" + profile_.string());
    try {
      pid_ = kavro::testing::start_peer({.argv = std::move(arguments),
                                         .environment = std::move(environment),
                                         .log = profile_ / "chromium.log",
                                         .own_group = true})
                 .pid;
    } catch (const std::runtime_error& failure) {
      ADD_FAILURE() << failure.what();
    }
  }
  ChromiumProcess(const ChromiumProcess&) = delete;
  ChromiumProcess& operator=(const ChromiumProcess&) = delete;
  ~ChromiumProcess() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(profile_, ignored);
  }

  bool started() const { return pid_ > 0; }

private:
  std::filesystem::path profile_;
  pid_t pid_ = -1;
};

// Headless Chromium on the shard viewer page: the page's offer goes to `answer` (which gives the
// answer's JSON), and the page's one report is kept for `wait_report`.
class ShardViewerVisit {
public:
  using Answer = std::function<std::string(const std::string& offer)>;

  explicit ShardViewerVisit(Answer answer)
      : answer_(std::move(answer)), page_(read_page()),
        server_([this](const std::string& target, const std::string& body) {
          return serve(target, body);
        }),
        browser_("http://127.0.0.1:" + std::to_string(server_.port()) + "/") {}

  bool started() const { return !page_.empty() && browser_.started(); }

  // The report's JSON; nothing when none came within `limit`.
  std::optional<std::string> wait_report(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    reported_.wait_for(lock, limit, [&] { return report_.has_value(); });
    return report_;
  }

private:
  static std::string read_page() {
    std::ifstream file(kavro::testing::source_dir() / "tests/webrtc/browser/shard_viewer.html");
    std::stringstream page;
    page << file.rdbuf();
    return page.str();
  }

  std::string serve(const std::string& target, const std::string& body) {
    if (target == "/offer")
      return answer_(body);
    if (target == "/result") {
      std::lock_guard lock(mutex_);
      report_ = body;
      reported_.notify_all();
      return "{}";
    }
    return page_;
  }

  Answer answer_;
  const std::string page_;
  std::mutex mutex_;
  std::condition_variable reported_;
  std::optional<std::string> report_;
  PageServer server_;
  ChromiumProcess browser_;
};

// The page's report says both video sections decoded, the data round trip completed and the
// tracks came in the streams named `streams`, in order.
inline ::testing::AssertionResult decoded_both_tracks(const std::string& report_json,
                                                      const std::string& streams_json) {
  auto report = json::parse(report_json);
  if (!report)
    return ::testing::AssertionFailure() << "not JSON: " << report_json;
  bool decoded = (*report)["framesDecoded"].size() == 2;
  for (const auto& frames : (*report)["framesDecoded"])
    decoded = decoded && frames.get<int>() > 0;
  if ((*report)["error"].is_null() && decoded && (*report)["roundTrip"].get<bool>() &&
      (*report)["streams"] == json::Value::parse(streams_json)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << report_json;
}

} // namespace kavro::webrtc::testing
