#include "ai/transport/http_mapping_call.hpp"
#include "ai/transport/multipart_form.hpp"
#include "ai/transport/text_call.hpp"
#include "ai/transport/upload_registry.hpp"
#include "core/text/ascii.hpp"
#include "tests/ai/transport/net/provider_fixture.hpp"
#include "tests/core/async/support.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

namespace kavro::ai {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using kavro::ai::testing::ProviderPeer;

class AiMultipartUpload : public async::testing::AsyncTest {
protected:
  // A token of the test's registry, which the mapping road reads.
  std::string chosen(const std::string& name, std::string_view bytes) {
    const stdfs::path path = temp.path() / name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the next one authorizes it. Binary mode keeps the line breaks in the bytes as given.
    std::ofstream(path, std::ios::binary) << bytes;
    auto tokens = authorize_upload_files({path.string()}, uploads);
    EXPECT_TRUE(tokens) << (tokens ? "" : tokens.error().message);
    return tokens ? tokens->front().token : "";
  }

  std::string call(const std::string& port, json::Value tokens,
                   json::Value fields = json::Value::array({{"reference", "FILE_1"}})) {
    // The mapping names application/json, yet the request must carry a multipart/form-data type,
    // and only once. The body mixes strings, a number and a nested object, so the golden form also
    // covers how values that are not text are written.
    json::Value mapping = {
        {"method", "POST"},
        {"endpoint", "/upload"},
        {"auth", "bearer"},
        {"headers", {{"content-type", "application/json"}}},
        {"body",
         {{"prompt", "${PROMPT}"}, {"model", "${MODEL}"}, {"n", 2}, {"opts", {{"seed", 7}}}}},
        {"textPath", "/text"},
        {"fileFields", std::move(fields)}};
    // The base path and the mapping's endpoint join to "/api/upload", the path that upload_route()
    // answers. The peer sits on loopback, hence allowLocalAi.
    TextConnection connection{.protocol = "CUSTOM_HTTP_JSON",
                              .base_url = "http://127.0.0.1:" + port + "/api",
                              .text_model = "m1",
                              .preset_id = std::nullopt,
                              .model_metadata = {{"allowLocalAi", true},
                                                 {"genericHttp", std::move(mapping)},
                                                 {"uploadTokens", std::move(tokens)}},
                              .api_key = "k-1"};
    return run([](TextConnection connection, UploadRegistry& uploads,
                  const TransportSettings& settings) -> asio::awaitable<std::string> {
      auto text = co_await run_text_call(connection, "", "hi there", uploads, settings);
      co_return text ? *text : text.error().message;
    }(std::move(connection), uploads, settings));
  }

  // Pass `name` in lower case: only the recorded name is lowered before the comparison. An absent
  // header gives nullopt, and a repeated one fails the test.
  static std::optional<std::string> header(const json::Value& record, std::string_view name) {
    std::optional<std::string> found;
    for (const json::Value& pair : record["headers"]) {
      if (ascii_lowered(pair[0].get<std::string>()) == name) {
        EXPECT_FALSE(found) << "repeated " << name;
        found = pair[1].get<std::string>();
      }
    }
    return found;
  }

  // Holds the uploaded files and the peer's script and record. A peer is a local of the test body,
  // so it is stopped before this folder goes away.
  kavro::testing::TempFolder temp;
  // The client's own limits (15 s to connect, 180 s in all). The total limit runs until the
  // reply, so it covers the whole form and the peer's reading and recording of it, which take
  // seconds on a loaded machine: a short limit here would report a sound upload as interrupted.
  TransportSettings settings;
  // The files this test's calls may upload.
  UploadRegistry uploads{system_clock(), shell::built_in_path_policy()};
};

// The reply's "text" member is what the mapping's textPath "/text" picks out, so a successful call
// yields "got it".
json::Value upload_route(int status = 200, json::Value headers = json::Value::object()) {
  return {{"method", "POST"},
          {"path", "/api/upload"},
          {"status", status},
          {"headers", std::move(headers)},
          {"body", R"({"text":"got it"})"}};
}

std::string read_golden(const std::string& name) {
  // Binary mode keeps the form's CRLF line ends on every platform. A file that cannot be opened
  // reads as an empty string, which then fails the comparison.
  std::ifstream in(kavro::testing::source_dir() / "tests/ai/transport/golden" / name,
                   std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string with_boundary_named(std::string body, const std::string& boundary) {
  // The search resumes at the replaced spot, so `boundary` must not be empty or occur inside
  // "BOUNDARY", or the loop would not end. The caller has already asserted that it starts with
  // "Kavro".
  for (std::size_t at = body.find(boundary); at != std::string::npos; at = body.find(boundary, at))
    body.replace(at, boundary.size(), "BOUNDARY");
  return body;
}

TEST_F(AiMultipartUpload, the_provider_receives_the_form_chunked_and_byte_for_byte) {
  ProviderPeer peer(temp.path(), json::Value::array({upload_route(), upload_route()}),
                    {"127.0.0.1:0"});
  // The explicit length of 10 keeps the zero byte, where a plain literal would stop. The second
  // file holds a line break and two dashes, much like the start of a form delimiter, and must
  // still pass unchanged.
  const std::string image = chosen("ref image.PNG", std::string("\x89PNG\r\n\x1a\n\x00\x01", 10));
  const std::string voice = chosen("voice.wav", "RIFF\r\n--x");
  // File fields come in two spellings: an object with "field" and "fileVariable", and a plain
  // pair. FILE_2, the image, goes out as "reference" and FILE_1, the recording, as "voice".
  EXPECT_EQ(call(peer.port(), {{"FILE_1", voice}, {"FILE_2", image}},
                 {{{"field", "reference"}, {"fileVariable", "FILE_2"}}, {"voice", "FILE_1"}}),
            "got it");

  // Several reads of one file, and a file variable bound twice.
  std::string large(3 * 1024 * 1024 + 3, '\0');
  // Gives neighbouring bytes different values: positions 1 and 2 hold 131 >> 3 = 16 and 262 >> 3 =
  // 32.
  for (std::size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<char>((i * 131) >> 3);
  const std::string clip = chosen("clip.mp4", large);
  // Needs the explicit array, since a bare braced list of string pairs would become an object.
  EXPECT_EQ(call(peer.port(), {{"FILE_1", clip}},
                 json::Value::array({{"reference", "FILE_1"}, {"again", "FILE_1"}})),
            "got it");

  const auto records = peer.records();
  ASSERT_EQ(records.size(), 2u);
  const auto content_type = header(records[0], "content-type");
  ASSERT_TRUE(content_type);
  ASSERT_TRUE(content_type->starts_with("multipart/form-data; boundary=Kavro"));
  const std::string boundary =
      content_type->substr(std::string("multipart/form-data; boundary=").size());
  // "Kavro" takes 5 of the 37 characters, which leaves 32 after it.
  EXPECT_EQ(boundary.size(), 37u);
  EXPECT_EQ(with_boundary_named(ProviderPeer::body_of(records[0]), boundary),
            read_golden("multipart_upload.form"));
  for (const json::Value& record : records) {
    EXPECT_TRUE(record["chunked"].get<bool>());
    EXPECT_FALSE(header(record, "content-length"));
    EXPECT_EQ(header(record, "authorization"), "Bearer k-1");
    EXPECT_EQ(record["target"], "/api/upload");
  }
  const std::string second = ProviderPeer::body_of(records[1]);
  const auto second_boundary = header(records[1], "content-type")
                                   ->substr(std::string("multipart/form-data; boundary=").size());
  EXPECT_NE(second_boundary, boundary);
  const std::string file_head = "Content-Type: video/mp4\r\n\r\n";
  const std::size_t first_file = second.find(file_head);
  ASSERT_NE(first_file, std::string::npos);
  EXPECT_EQ(second.substr(first_file + file_head.size(), large.size()), large);
  const std::size_t second_file = second.find(file_head, first_file + file_head.size());
  ASSERT_NE(second_file, std::string::npos);
  // The two extra bytes take in the CRLF that closes the part, so a file cut short or run long
  // would show here.
  EXPECT_EQ(second.substr(second_file + file_head.size(), large.size() + 2), large + "\r\n");
}

TEST_F(AiMultipartUpload, an_upload_is_sent_once_and_never_redirected_or_replayed) {
  // Both redirects point back at the upload path, so a followed one would add a record. Three
  // calls must leave three records.
  ProviderPeer peer(
      temp.path(),
      json::Value::array({upload_route(302, {{"Location", "/api/upload"}}),
                          upload_route(307, {{"Location", "/api/upload"}}), upload_route(500)}),
      {"127.0.0.1:0"});
  const std::string token = chosen("r.png", "png");
  EXPECT_EQ(call(peer.port(), {{"FILE_1", token}}), mapping_status_error(302));
  EXPECT_EQ(call(peer.port(), {{"FILE_1", token}}), mapping_status_error(307));
  EXPECT_EQ(call(peer.port(), {{"FILE_1", token}}), mapping_status_error(500));
  EXPECT_EQ(peer.records().size(), 3u);

  // A file that changed is refused before any byte goes out.
  std::ofstream(temp.path() / "r.png", std::ios::binary | std::ios::app) << "more";
  // Appending took the file from 3 bytes to 7 after its token was made. The next call passes no
  // token for FILE_1 at all, and neither adds a record.
  EXPECT_EQ(call(peer.port(), {{"FILE_1", token}}), kUploadChanged);
  EXPECT_EQ(call(peer.port(), json::Value::object()), kUploadNotChosen);
  EXPECT_EQ(peer.records().size(), 3u);
}

TEST_F(AiMultipartUpload, a_provider_that_cannot_be_reached_is_an_interrupted_upload) {
  std::string port;
  {
    // A port nothing listens on any more.
    asio::io_context context;
    // Port 0 lets the system pick a free port, which must be read while the acceptor is still
    // open.
    asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
    port = std::to_string(acceptor.local_endpoint().port());
  }
  EXPECT_EQ(call(port, {{"FILE_1", chosen("u.png", "png")}}), kMappingUploadInterrupted.text());
}

} // namespace
} // namespace kavro::ai
