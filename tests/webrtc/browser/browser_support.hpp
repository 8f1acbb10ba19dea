#pragma once

// A loopback HTTP server for the page a headless Chromium loads, and the browser process.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <signal.h>
#include <string>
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
    accept();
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
  void accept() {
    acceptor_.async_accept(
        [this](boost::system::error_code error, boost::asio::ip::tcp::socket socket) {
          if (error)
            return;
          serve(std::move(socket));
          accept();
        });
  }

  void serve(boost::asio::ip::tcp::socket socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    boost::system::error_code error;
    http::read(socket, buffer, request, error);
    if (error)
      return;
    http::response<http::string_body> response{http::status::ok, request.version()};
    const std::string target(request.target());
    response.set(http::field::content_type,
                 target == "/" ? "text/html; charset=utf-8" : "application/json");
    response.set(http::field::cache_control, "no-store");
    response.body() = handle_(target, request.body());
    response.prepare_payload();
    response.keep_alive(false);
    http::write(socket, response, error);
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, error);
  }

  Handler handle_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// Headless Chromium on `url` with a fresh profile; killed with its process group when dropped.
class ChromiumProcess {
public:
  explicit ChromiumProcess(const std::string& url) {
    char pattern[] = "/tmp/kavro-chromium-XXXXXX";
    profile_ = mkdtemp(pattern);
    const std::vector<std::string> arguments = {
        "/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
        "--no-first-run", "--disable-background-networking", "--disable-component-update",
        "--disable-sync", "--user-data-dir=" + profile_.string(),
        // Loopback candidates with their addresses, as peers on one machine need them.
        "--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns",
        url};
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      std::vector<char*> argv;
      for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      const std::string log = (profile_ / "chromium.log").string();
      if (FILE* out = std::freopen(log.c_str(), "w", stderr))
        (void)out;
      execv(argv[0], argv.data());
      _exit(127);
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

} // namespace kavro::webrtc::testing
