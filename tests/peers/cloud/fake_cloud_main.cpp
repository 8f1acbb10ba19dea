// The fake cloud as a program, for runs of the real program against it:
//
//   fake_cloud --port PORT [--tls CERT KEY] --access-token TOKEN [--credential CREDENTIAL]
//              [--script FILE] [--record FILE]
//
// The script holds one scripted answer a line: "PATH STATUS [DELAY_MS] [BODY]" (BODY the rest of
// the line; a STATUS of 0 is no answer at all). Prints "listening PORT" once it accepts, runs
// until SIGTERM or SIGINT, then writes every request it read to the record file, one tab-separated
// line each: method, target, Authorization, x-corvantis-host, body.

#include "peers/cloud/cloud_routes.hpp"
#include "peers/cloud/fake_cloud.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

using kavro::peers::CloudRoutes;
using kavro::peers::CloudTls;
using kavro::peers::FakeCloud;
using kavro::peers::ScriptedReply;

int usage() {
  std::cerr << "usage: fake_cloud --port PORT [--tls CERT KEY] --access-token TOKEN"
               " [--credential CREDENTIAL] [--script FILE] [--record FILE]\n";
  return 2;
}

bool load_script(CloudRoutes& routes, const std::string& file) {
  std::ifstream in(file);
  if (!in)
    return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty())
      continue;
    std::istringstream fields(line);
    std::string path;
    int status = 0;
    long delay = 0;
    if (!(fields >> path >> status))
      return false;
    ScriptedReply reply;
    reply.status = status;
    reply.no_answer = status == 0;
    if (fields >> delay)
      reply.delay = std::chrono::milliseconds(delay);
    std::getline(fields >> std::ws, reply.body);
    routes.script(path, std::move(reply));
  }
  return true;
}

} // namespace

int main(int argc, char** argv) {
  int port = -1;
  std::optional<CloudTls> tls;
  std::string access_token;
  std::string credential;
  std::string script;
  std::string record;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (option == "--port") {
      port = std::atoi(next().c_str());
    } else if (option == "--tls") {
      const std::string certificate = next();
      tls = CloudTls{certificate, next()};
    } else if (option == "--access-token") {
      access_token = next();
    } else if (option == "--credential") {
      credential = next();
    } else if (option == "--script") {
      script = next();
    } else if (option == "--record") {
      record = next();
    } else {
      return usage();
    }
  }
  if (port < 0 || port > 65535 || access_token.empty())
    return usage();

  auto routes = std::make_shared<CloudRoutes>(access_token);
  if (!credential.empty())
    routes->set_host_credential(credential);
  if (!script.empty() && !load_script(*routes, script)) {
    std::cerr << "fake_cloud: cannot read the script " << script << '\n';
    return 1;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before the server's thread starts, so only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  FakeCloud cloud({credential, tls}, routes, static_cast<std::uint16_t>(port));
  std::cout << "listening " << cloud.port() << std::endl;
  int received = 0;
  sigwait(&stop, &received);
  if (!record.empty()) {
    std::ofstream out(record);
    for (const auto& request : routes->all_requests()) {
      out << request.method << '\t' << request.target << '\t' << request.authorization << '\t'
          << request.host_credential << '\t' << request.body << '\n';
    }
  }
  return 0;
}
