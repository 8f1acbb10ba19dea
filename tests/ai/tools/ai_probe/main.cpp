// Drives the AI transport from outside, for scripted and by-hand checks against the provider
// peer: one JSON request on standard input, one JSON line on standard output.
//
//   {"call":"text", protocol, baseUrl, textModel, presetId, modelMetadata, apiKey, system, user}
//   {"call":"send"|"media", method, url, headers: [[name, value], ...], body, modelMetadata}
//   {"call":"profiles", text}      a providers file in, its rewrite as {"ok":true,"text":...}
//   {"call":"connections", text}   a providers file in, {"ok":true,"connections":[profile, ...]}
//
//   ai_probe [--ca FILE] [--total-timeout-ms N]
//
// Prints {"ok":true,"text":...}, {"ok":true,"status":N,"body":Base64} or {"ok":false,"error":...}.

#include "ai/records/document_json.hpp"
#include "ai/records/provider_connections.hpp"
#include "ai/records/provider_profile.hpp"
#include "ai/transport/client.hpp"
#include "ai/transport/text_call.hpp"
#include "core/async/runtime.hpp"
#include "core/async/runtime_stop.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/text/base64.hpp"
#include "tests/peers/die_with_parent.hpp"

#include <boost/asio/co_spawn.hpp>
#include <future>
#include <iostream>
#include <iterator>
#include <string>

namespace {

namespace asio = boost::asio;
using kavro::json::Value;

// Two MiB, counted on the raw body for both "send" and "media"; the Base64 printed afterwards is
// about a third longer.
constexpr std::uint64_t kProbeReadLimit = 2 * 1024 * 1024;

// A missing member and one of the wrong type both read as empty text, so the step that uses the
// value decides whether that is an error.
std::string text_member(const Value& request, const char* name) {
  const auto found = request.find(name);
  return found != request.end() && found->is_string() ? found->get<std::string>() : std::string();
}

Value failure(std::string text) {
  return {{"ok", false}, {"error", std::move(text)}};
}

// Takes the response by value so that it lives in the coroutine's frame while the body is being
// read. The status is passed on without being judged: a 404 that arrives as a response is still
// printed with "ok" true.
asio::awaitable<Value> reply_of(kavro::Result<kavro::http::Response> response) {
  if (!response)
    co_return failure(response.error().message);
  auto body = co_await kavro::ai::read_provider_response(*response, kProbeReadLimit);
  if (!body)
    co_return failure(body.error().message);
  // Base64 lets any bytes travel inside the JSON line, including ones that are not valid text.
  co_return Value{{"ok", true},
                  {"status", response->status()},
                  {"body", kavro::text::encode_base64(std::string_view(*body))}};
}

// The providers file calls need no network.
Value providers_file_call(const std::string& call, const std::string& text) {
  // Both calls read the whole file first, so a file that cannot be read gives the same failure for
  // either.
  auto profiles = kavro::ai::read_provider_profiles_file(text);
  if (!profiles)
    return failure(profiles.error().message);
  if (call == "profiles") {
    auto rewritten = kavro::ai::write_provider_profiles_pretty(*profiles);
    return rewritten ? Value{{"ok", true}, {"text", *rewritten}}
                     : failure(rewritten.error().message);
  }
  // Starts as an array so that a file yielding no connections prints [] and not null.
  Value connections = Value::array();
  // Goes through the records' own writer and back through the parser, so the output shows the form
  // that writer produces instead of a second mapping kept here.
  for (const auto& connection : kavro::ai::expand_provider_connections(*profiles))
    connections.push_back(*kavro::json::parse(kavro::ai::write_compact(connection)));
  return Value{{"ok", true}, {"connections", std::move(connections)}};
}

// Both parameters are taken by value because the coroutine can outlast the expression that started
// it. The order of the branches matters: the file calls and "text" return before the "url" member
// is looked at.
asio::awaitable<Value> probe(Value request, kavro::ai::TransportSettings settings) {
  const std::string call = text_member(request, "call");
  if (call == "profiles" || call == "connections")
    co_return providers_file_call(call, text_member(request, "text"));
  const Value metadata = request.contains("modelMetadata") ? request["modelMetadata"] : Value();
  if (call == "text") {
    // A preset id that is absent or not a string becomes no value, whereas the other text members
    // become empty strings.
    kavro::ai::TextConnection connection{
        .protocol = text_member(request, "protocol"),
        .base_url = text_member(request, "baseUrl"),
        .text_model = text_member(request, "textModel"),
        .preset_id = request.contains("presetId") && request["presetId"].is_string()
                         ? std::optional<std::string>(request["presetId"].get<std::string>())
                         : std::nullopt,
        .model_metadata = metadata,
        .api_key = text_member(request, "apiKey")};
    // The probe authorises no file: a mapping that names one is refused.
    kavro::ai::UploadRegistry uploads(kavro::system_clock(), kavro::shell::built_in_path_policy());
    // The connection, the upload registry and the settings are kept in this coroutine's frame, so
    // they stay alive until the call has finished.
    auto text = co_await kavro::ai::run_text_call(connection, text_member(request, "system"),
                                                  text_member(request, "user"), uploads, settings);
    co_return text ? Value{{"ok", true}, {"text", *text}} : failure(text.error().message);
  }
  // The address is parsed before the call name is checked, so an unknown call with an unusable
  // address reports the address error, not "unknown call".
  auto url = kavro::url::Url::parse(text_member(request, "url"));
  if (!url)
    co_return failure(url.error().message);
  // Local addresses are reached just as far as the request's own metadata permits; the probe adds
  // no permission itself.
  const auto permissions = kavro::ai::read_network_permissions(metadata);
  if (call == "media")
    co_return co_await reply_of(co_await kavro::ai::fetch_ai_media(*url, permissions, settings));
  if (call != "send")
    co_return failure("unknown call");
  kavro::http::Headers headers;
  if (request.contains("headers") && request["headers"].is_array()) {
    // Pairs in an array keep the header order and allow a name to repeat, which an object would
    // not. A pair that is too short or holds a non-string throws, and main turns that into "the
    // probe failed".
    for (const Value& pair : request["headers"])
      headers.push_back({pair.at(0).get<std::string>(), pair.at(1).get<std::string>()});
  }
  kavro::http::RequestBody body;
  if (request.contains("body") && request["body"].is_string())
    body = request["body"].get<std::string>();
  std::string method = text_member(request, "method");
  co_return co_await reply_of(co_await kavro::ai::send_ai_request(
      kavro::ai::PreparedRequest::make(method.empty() ? "GET" : method, *url, std::move(headers),
                                       std::move(body)),
      permissions, settings));
}

} // namespace

int main(int argc, char** argv) {
  kavro::peers::die_with_parent();
  // Declared before the runtime, so it is destroyed after it.
  const kavro::async::DefaultRuntimeStop stop_runtime;
  kavro::ai::TransportSettings settings;
  // Arguments are taken in twos, a flag and its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--ca")
      settings.ca_file = argv[i + 1];
    else if (flag == "--total-timeout-ms")
      settings.total_timeout = std::chrono::milliseconds(std::stoll(argv[i + 1]));
    else {
      // Usage errors go to standard error with exit code 2 and leave standard output empty; a
      // failed call prints its JSON line and exits with 1.
      std::cerr << "ai_probe: unknown argument " << flag << "\n";
      return 2;
    }
  }
  // Reads until end of input, so a caller must close its side of the pipe before the probe starts
  // work.
  const std::string input{std::istreambuf_iterator<char>(std::cin),
                          std::istreambuf_iterator<char>()};
  auto request = kavro::json::parse(input);
  if (!request || !request->is_object()) {
    std::cout << kavro::json::write_compact(failure("the request is not a JSON object")) << "\n";
    return 1;
  }
  kavro::async::Runtime runtime;
  std::promise<Value> result;
  auto answer = result.get_future();
  // The coroutine runs on the runtime while main waits on the future. That wait also keeps the
  // promise, captured by reference, alive until a value has been set.
  asio::co_spawn(runtime.executor(), probe(std::move(*request), settings),
                 [&](std::exception_ptr error, Value value) {
                   // After an exception the value has no "ok" member, which the exit code is read
                   // from, so a failure is put in its place. The exception's text is not printed.
                   if (error)
                     value = failure("the probe failed");
                   result.set_value(std::move(value));
                 });
  const Value line = answer.get();
  std::cout << kavro::json::write_compact(line) << "\n";
  runtime.shutdown();
  // The exit code repeats the line's "ok", so a script can test the outcome without parsing JSON.
  return line["ok"].get<bool>() ? 0 : 1;
}
