// The AI transport's costs: the SSE decoder on 2 MiB of deltas in 1-, 64- and 16384-byte chunks
// (MB/s) and on one 512 KiB event fed a byte at a time (must stay linear); and 1000 sequential
// POSTs to the provider peer through the whole layer (policy, pinning, a fresh multi-driven
// handle per request) against a fresh plain easy handle doing the same request, over http and
// https, with p50/p99 per request; and one 100 MiB multipart upload, whose peak resident memory
// above the start must stay at a few read buffers. Run by hand from the build folder through
// scripts/netns-run.
#include "ai/transport/client.hpp"
#include "ai/transport/detail/sse.hpp"
#include "ai/transport/multipart_form.hpp"
#include "bench_main.hpp"
#include "core/async/runtime.hpp"
#include "process_memory.hpp"
#include "provider_peer_process.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <curl/curl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

// Appends whole events only, so the result never exceeds `bytes` and can fall short by less than
// one event. One event is 62 bytes, so a request for 2,097,152 gives 33,825 events and 2,097,150
// bytes.
std::string delta_stream(std::size_t bytes) {
  const std::string event =
      "data: {\"choices\":[{\"delta\":{\"content\":\"0123456789abcdef\"}}]}\n\n";
  std::string body;
  while (body.size() + event.size() <= bytes)
    body += event;
  return body;
}

// `chunk` must be above zero, or the offset would never advance. The decoder is built anew for
// each iteration, so no half-read event carries over from one pass to the next.
void feed_in_chunks(benchmark::State& state, const std::string& body, std::size_t chunk) {
  for (auto _ : state) {
    kavro::ai::SseDecoder decoder;
    std::size_t events = 0;
    for (std::size_t offset = 0; offset < body.size(); offset += chunk) {
      // `substr` clamps at the end of the body, so the last chunk may be short: 2,097,150 bytes in
      // chunks of 16384 make 127 full chunks and one of 16382.
      auto out = decoder.feed(std::string_view(body).substr(offset, chunk));
      if (!out) {
        state.SkipWithError("decoder failed");
        return;
      }
      events += out->size();
    }
    // Makes the count observable, so that the optimizer can't drop the decoding as unused work.
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void sse_decode(benchmark::State& state) {
  static const std::string body = delta_stream(2 * 1024 * 1024);
  feed_in_chunks(state, body, static_cast<std::size_t>(state.range(0)));
}
BENCHMARK(sse_decode)->Arg(1)->Arg(64)->Arg(16384)->Unit(benchmark::kMillisecond);

// The blank line that ends the event comes last, so with 1-byte chunks the decoder holds an
// unfinished event through almost all of the 524,278 feeds. A decoder that searched its whole
// buffer again on each feed would turn quadratic here.
void sse_one_event_512k(benchmark::State& state) {
  static const std::string body = "data: \"" + std::string(524288 - 20, 'x') + "\"\n\n";
  feed_in_chunks(state, body, static_cast<std::size_t>(state.range(0)));
}
BENCHMARK(sse_one_event_512k)->Arg(1)->Unit(benchmark::kMillisecond);

// The provider peer on a fixed port with a repeating route, plain and TLS.
struct Peer {
  kavro::bench::ProviderPeerProcess process;
  Peer(const stdfs::path& folder, const std::vector<std::string>& extra)
      : process(folder,
                R"([{"method":"POST","path":"/v1/x","body":"{\"ok\":true}","repeat":true}])",
                extra) {}
};

// Builds a throwaway CA and a leaf certificate signed by it. The peer presents the leaf, and both
// clients are given `ca` to verify it.
struct Setup {
  stdfs::path folder = stdfs::temp_directory_path() / "kavro-bench-ai-transport";
  std::string ca;
  Setup() {
    stdfs::create_directories(folder);
    const std::string f = folder.string();
    ca = f + "/ca.pem";
    std::system(("cd '" + f +
                 "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                 "-days 2 -subj /CN=ca -keyout ca.key -out ca.pem -addext "
                 "basicConstraints=critical,CA:TRUE >/dev/null 2>&1 && "
                 "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "
                 "/CN=leaf -keyout leaf.key -out leaf.csr >/dev/null 2>&1 && "
                 "printf 'subjectAltName=IP:127.0.0.1\\n' > leaf.ext && openssl x509 -req -days 2 "
                 "-in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -extfile leaf.ext -out "
                 "leaf.pem >/dev/null 2>&1")
                    .c_str());
  }
};

Setup& setup() {
  // Built on the first call and then shared, so the keys are generated once per process. The
  // benchmarks first call it while setting up their peer, ahead of the timed loop.
  static Setup instance;
  return instance;
}

// Sorts the caller's samples in place and picks by index: for 1000 samples p50 is element 500 and
// p99 element 990. Without samples no counters are set, which also keeps the indexing in range.
void report(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  if (micros.empty())
    return;
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

constexpr int kRequests = 1000;

// Sends the requests strictly one after another. `target` and `settings` are taken by value so
// that they live in the coroutine frame; `micros` is a reference, so the caller has to keep it
// alive and untouched until the coroutine is done.
asio::awaitable<void> post_many(std::string target, kavro::ai::TransportSettings settings,
                                std::vector<double>& micros) {
  const kavro::ai::NetworkPermissions local{.allow_local_ai = true, .allow_lan_ai = false};
  for (int i = 0; i < kRequests; ++i) {
    const auto start = std::chrono::steady_clock::now();
    kavro::http::Headers headers;
    headers.push_back({"Content-Type", "application/json"});
    auto request = kavro::ai::PreparedRequest::make("POST", *kavro::url::Url::parse(target),
                                                    std::move(headers), std::string("{\"q\":1}"));
    auto response = co_await kavro::ai::send_ai_request(std::move(request), local, settings);
    // The body is read before the clock stops, so a sample covers the whole exchange and not just
    // the response head. The read is capped at 1 MiB.
    if (response)
      (void)co_await kavro::ai::read_provider_response(*response, 1 << 20);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
}

// The provider peer's arguments on `port`, with the test certificate when it speaks TLS.
std::vector<std::string> peer_arguments(bool tls, const std::string& port) {
  std::vector<std::string> extra = {"--listen", "127.0.0.1:" + port};
  if (tls)
    extra.insert(extra.end(), {"--tls", (setup().folder / "leaf.pem").string(),
                               (setup().folder / "leaf.key").string()});
  return extra;
}

std::string peer_target(bool tls, const std::string& port) {
  return (tls ? "https" : "http") + std::string("://127.0.0.1:") + port + "/v1/x";
}

// Argument 0 is http and 1 is https. The ports differ from those of the bare libcurl run, so the
// two benchmarks never bind the same one.
void request_layer(benchmark::State& state) {
  const bool tls = state.range(0) == 1;
  const std::string port = tls ? "18444" : "18081";
  Peer peer(setup().folder, peer_arguments(tls, port));
  kavro::async::Runtime runtime({.threads = 1, .blocking_threads = 1});
  kavro::ai::TransportSettings settings;
  settings.ca_file = setup().ca;
  const std::string target = peer_target(tls, port);
  std::vector<double> micros;
  for (auto _ : state) {
    std::promise<void> done;
    asio::co_spawn(runtime.executor(), post_many(target, settings, micros),
                   [&](std::exception_ptr) { done.set_value(); });
    // Blocks until the coroutine has finished. This keeps the references to `micros` and `done`
    // valid while the runtime's thread uses them, and lets `report` sort without a race.
    done.get_future().wait();
  }
  report(state, micros);
  runtime.shutdown();
}
// One iteration already holds 1000 requests, so the count is fixed at 1 instead of letting the
// library choose it.
BENCHMARK(request_layer)
    ->Name("request/layer")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Returning the full size tells libcurl that the data was consumed; a smaller number would abort
// the transfer. Without a callback libcurl would write the body to stdout.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

void request_bare_libcurl(benchmark::State& state) {
  const bool tls = state.range(0) == 1;
  const std::string port = tls ? "18445" : "18082";
  Peer peer(setup().folder, peer_arguments(tls, port));
  const std::string target = peer_target(tls, port);
  std::vector<double> micros;
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      const auto start = std::chrono::steady_clock::now();
      // The handle is made and destroyed inside the timed span. Its connection cache goes with it,
      // so each request pays for a new connection and, over https, a new handshake.
      CURL* easy = curl_easy_init();
      curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
      curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
      // Setting the fields also turns the request into a POST. libcurl keeps only the pointer,
      // which is fine for a literal.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "{\"q\":1}");
      curl_easy_setopt(easy, CURLOPT_CAINFO, setup().ca.c_str());
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
      curl_easy_perform(easy);
      // The handle refers to the list without copying it, so it can be freed only after the
      // transfer.
      curl_slist_free_all(headers);
      curl_easy_cleanup(easy);
      micros.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
    }
  }
  report(state, micros);
}
BENCHMARK(request_bare_libcurl)
    ->Name("request/bare_libcurl")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

using kavro::bench::status_kib;

// Yields true only if the form and client could be built, the peer answered 200 and its reply was
// read in full. `uploads` is a reference and must outlive the coroutine.
asio::awaitable<bool> upload_once(std::string target, std::string token,
                                  kavro::ai::UploadRegistry& uploads,
                                  kavro::ai::TransportSettings settings) {
  const kavro::ai::NetworkPermissions local{.allow_local_ai = true, .allow_lan_ai = false};
  std::vector<kavro::ai::FileField> fields;
  fields.push_back(kavro::ai::FileField{"file", "FILE_1"});
  kavro::json::Value metadata = kavro::json::Value::object();
  // The key must equal the `FILE_1` of the file field above, as it ties that field to its upload
  // token.
  metadata["uploadTokens"]["FILE_1"] = token;
  kavro::json::Value body = kavro::json::Value::object();
  body["model"] = "m";
  auto form = co_await kavro::ai::build_multipart_form(fields, metadata, body, uploads);
  const auto url = *kavro::url::Url::parse(target);
  auto client = co_await kavro::ai::build_ai_client(url, local, settings);
  if (!form || !client)
    co_return false;
  kavro::http::Headers headers;
  // The content type comes from the form because it carries the boundary that separates the parts
  // of this very body.
  headers.push_back({"Content-Type", form->content_type});
  auto response = co_await client->send_transfer(
      kavro::ai::PreparedRequest::make("POST", url, std::move(headers), form->body));
  if (!response || response->status() != 200)
    co_return false;
  auto reply = co_await kavro::ai::read_provider_response(*response, 1 << 20);
  co_return reply.has_value();
}

// The peer's body limit of 110,000,000 leaves about 5 MB above the file's 104,857,600 bytes for
// the multipart framing.
void upload_100mib(benchmark::State& state) {
  Peer peer(setup().folder, {"--listen", "127.0.0.1:18083", "--body-limit", "110000000"});
  // A hole reads as zeros without taking room on the disk.
  const stdfs::path file = setup().folder / "upload-100mib.bin";
  // Emptying the file first drops whatever an earlier run left, so the resize below makes all of
  // it a hole.
  std::ofstream(file, std::ios::binary | std::ios::trunc).close();
  stdfs::resize_file(file, kavro::ai::kMaxUploadBytes);
  kavro::ai::UploadRegistry uploads(kavro::system_clock(), kavro::shell::built_in_path_policy());
  auto tokens = kavro::ai::authorize_upload_files({file.string()}, uploads);
  if (!tokens) {
    state.SkipWithError(tokens.error().message.c_str());
    return;
  }
  kavro::async::Runtime runtime({.threads = 1, .blocking_threads = 1});
  kavro::ai::TransportSettings settings;
  settings.total_timeout = std::chrono::minutes(2);
  for (auto _ : state) {
    // Writing 5 resets the peak to what is resident now.
    std::ofstream("/proc/self/clear_refs") << "5";
    // The temporary stream above is flushed and closed at the end of its statement, so the peak is
    // already reset when this baseline is read.
    const long before = status_kib("VmRSS");
    std::promise<bool> done;
    asio::co_spawn(
        runtime.executor(),
        upload_once("http://127.0.0.1:18083/v1/x", tokens->front().token, uploads, settings),
        [&](std::exception_ptr, bool ok) { done.set_value(ok); });
    if (!done.get_future().get())
      state.SkipWithError("the upload failed");
    state.counters["peak_rss_growth_kib"] = static_cast<double>(status_kib("VmHWM") - before);
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * kavro::ai::kMaxUploadBytes));
  runtime.shutdown();
}
// The transfer runs on the runtime's thread while this one waits, so the rate has to be based on
// real time and not on this thread's CPU time.
BENCHMARK(upload_100mib)
    ->Name("upload/100MiB")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

KAVRO_BENCHMARK_MAIN()
