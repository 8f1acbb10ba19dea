// The probe tool driven as a script drives it: one JSON request on its standard input, one JSON
// line read back from its standard output, its exit status, and what the provider peer received.
#include "ai/transport/policy.hpp"
#include "tests/ai/transport/net/provider_fixture.hpp"
#include "tests/support/peer_start.hpp"

#include <cerrno>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kavro::ai {
namespace {

using kavro::ai::testing::ProviderPeer;

struct ProbeRun {
  // The exit code, or 128 + the signal that ended it.
  int status = -1;
  std::string output;
  std::string log_tail;
};

class AiProbe : public ::testing::Test {
protected:
  ProbeRun probe(const json::Value& request) {
    // The counter gives repeated runs within one test separate logs: ai_probe-1.log, then
    // ai_probe-2.log.
    const auto log = temp.path() / ("ai_probe-" + std::to_string(++runs_) + ".log");
    const auto started = kavro::testing::start_peer(
        {.argv = {(kavro::testing::binary_dir() / "tests/ai/ai_probe").string()},
         .input_pipe = true,
         .output_pipe = true,
         .log = log});
    // The request is written in full and the pipe closed before anything is read. The probe reads
    // to end of input before it answers, so without the close both sides would wait for each
    // other.
    const std::string input = json::write_compact(request);
    // A write may take fewer bytes than offered, so the position advances by what was accepted.
    for (std::size_t at = 0; at < input.size();) {
      const auto n = ::write(started.input, input.data() + at, input.size() - at);
      if (n <= 0)
        break;
      at += static_cast<std::size_t>(n);
    }
    ::close(started.input);
    ProbeRun run;
    char chunk[4096];
    // A read interrupted by a signal is tried again; end of file or another error ends the loop.
    for (;;) {
      const auto n = ::read(started.output, chunk, sizeof chunk);
      if (n > 0)
        run.output.append(chunk, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR)
        break;
    }
    ::close(started.output);
    // Waiting comes after the output is drained, because a probe blocked on a full pipe would not
    // exit.
    int status = 0;
    ::waitpid(started.pid, &status, 0);
    // An exit with code 1 gives 1, while an end by signal 9 gives 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.log_tail = kavro::testing::log_tail(log);
    return run;
  }

  kavro::testing::TempFolder temp;

private:
  int runs_ = 0;
};

TEST_F(AiProbe, send_delivers_the_request_and_prints_the_reply) {
  // Port 0 lets the system choose a free port, which the request then takes from peer.port(). The
  // scripted status is 201 so that a probe always printing 200 would be noticed.
  ProviderPeer peer(
      temp.path(),
      json::parse(R"([{"method":"POST","path":"/v1/echo","status":201,"body":"got it"}])").value(),
      {"127.0.0.1:0"});
  // The peer listens on loopback, so allowLocalAi is needed for the request to get through.
  const json::Value request = {
      {"call", "send"},
      {"method", "POST"},
      {"url", "http://127.0.0.1:" + peer.port() + "/v1/echo"},
      {"headers", json::Value::array({json::Value::array({"X-Probe", "one"}),
                                      json::Value::array({"Content-Type", "text/plain"})})},
      {"body", "hello provider"},
      {"modelMetadata", {{"allowLocalAi", true}}}};

  const ProbeRun run = probe(request);
  ASSERT_EQ(run.status, 0) << run.output << run.log_tail;
  const auto line = json::parse(run.output);
  ASSERT_TRUE(line.has_value()) << run.output;
  // Compares the whole object, so an unexpected extra member fails too.
  EXPECT_EQ(*line, (json::Value{{"ok", true},
                                {"status", 201},
                                {"body", text::encode_base64(std::string_view("got it"))}}));

  // The printed reply does not show what was sent; the peer's records do, including the header and
  // the body.
  const auto records = peer.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["method"], "POST");
  EXPECT_EQ(records[0]["target"], "/v1/echo");
  EXPECT_EQ(testing::recorded_header(records[0], "x-probe"), "one");
  EXPECT_EQ(ProviderPeer::body_of(records[0]), "hello provider");
}

TEST_F(AiProbe, send_reports_a_refused_address_without_reaching_the_provider) {
  ProviderPeer peer(temp.path(), json::parse(R"([{"path":"/","body":"x"}])").value(),
                    {"127.0.0.1:0"});
  // Without the metadata's allowance this machine's addresses are not the provider's to reach.
  const ProbeRun run = probe({{"call", "send"}, {"url", "http://127.0.0.1:" + peer.port() + "/"}});
  EXPECT_EQ(run.status, 1) << run.output << run.log_tail;
  // Output that is not JSON becomes null and fails the comparison, instead of an empty result
  // being dereferenced.
  EXPECT_EQ(json::parse(run.output).value_or(json::Value()),
            (json::Value{{"ok", false}, {"error", std::string(kAddressBlocked.text())}}));
  // The error text alone would not prove that the refusal came before sending; the empty record
  // list shows that no request reached the peer.
  EXPECT_TRUE(peer.records().empty());
}

} // namespace
} // namespace kavro::ai
