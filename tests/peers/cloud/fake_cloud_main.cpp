// The fake cloud as a program, for runs of the real program against it:
//
//   fake_cloud --port PORT [--tls CERT KEY] --access-token TOKEN [--credential CREDENTIAL]
//              [--script FILE] [--record FILE]
//
// The script holds one scripted answer a line, as JSON: {"path":P,"status":S,"delayMs":D,
// "body":B,"headers":[[NAME,VALUE],...]} (all but path optional; a status of 0 is no answer at
// all). Prints "listening PORT" once it accepts, runs until SIGTERM or SIGINT, then writes its
// record, one JSON line each: every REST request it read ({"request":{method, target,
// authorization, hostCredential, contentTypes (every value, in order), body}}) and every
// upgrade ({"upgrade":{target, authorization, accepted}}).

#include "core/async/runtime_stop.hpp"
#include "tests/peers/cloud/cloud_routes.hpp"
#include "tests/peers/cloud/fake_cloud.hpp"
#include "tests/peers/die_with_parent.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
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
    const auto entry = nlohmann::json::parse(line, nullptr, false);
    if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string())
      return false;
    ScriptedReply reply;
    try {
      reply.status = entry.value("status", 200);
      reply.no_answer = reply.status == 0;
      reply.delay = std::chrono::milliseconds(entry.value("delayMs", 0));
      reply.body = entry.value("body", std::string());
      if (entry.contains("headers")) {
        for (const auto& header : entry["headers"])
          reply.headers.emplace_back(header.at(0).get<std::string>(),
                                     header.at(1).get<std::string>());
      }
    } catch (const nlohmann::json::exception&) {
      return false;
    }
    routes.script(entry["path"].get<std::string>(), std::move(reply));
  }
  return true;
}

void write_record(const std::string& file, const CloudRoutes& routes, const FakeCloud& cloud) {
  std::ofstream out(file);
  for (const auto& request : routes.all_requests()) {
    const nlohmann::json line = {{"request",
                                  {{"method", request.method},
                                   {"target", request.target},
                                   {"authorization", request.authorization},
                                   {"hostCredential", request.host_credential},
                                   {"contentTypes", request.content_types},
                                   {"body", request.body}}}};
    out << line.dump() << '\n';
  }
  for (const auto& upgrade : cloud.upgrades()) {
    const nlohmann::json line = {{"upgrade",
                                  {{"target", upgrade.target},
                                   {"authorization", upgrade.authorization},
                                   {"accepted", upgrade.accepted}}}};
    out << line.dump() << '\n';
  }
}

} // namespace

int main(int argc, char** argv) {
  kavro::peers::die_with_parent();
  const kavro::async::DefaultRuntimeStop stop_runtime;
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
  if (!record.empty())
    write_record(record, *routes, cloud);
  return 0;
}
