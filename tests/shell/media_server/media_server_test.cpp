/*
 * Runs a media server on loopback ports and checks what comes back for rendered videos, assets,
 * ranges, refusals, connection limits and failed accepts. The fixtures start the server on an
 * async runtime of their own, with options that each group of tests sets. Requests reach it in two
 * ways: through curl, where status, headers and body are compared, and through raw sockets, where
 * exact bytes, open connections and timing matter. A request carrying the secret gets as far as
 * the files. The tests of limits and accepts send one without it, so a 403 is enough to prove that
 * a connection was served. A last test calls the content type function directly, with no server.
 */
#include "core/async/runtime.hpp"
#include "shell/media_server/media_server.hpp"
#include "tests/shell/accept_faults.hpp"
#include "tests/shell/media_server/curl_client.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/waiting.hpp"

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace kavro::shell::media {
namespace {

using shell::testing::AcceptFaults;
using testing::curl;
using testing::CurlResponse;
using testing::LoopbackConnection;
using testing::raw_exchange;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Unsigned and 64 bits wide, so that the file sizes and body sizes computed from it compare
// without sign or overflow trouble.
constexpr std::uint64_t kMebibyte = 1024 * 1024;
constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";
// The project that SetUp gives a render of 100 bytes.
constexpr std::string_view kProject = "6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b";
// The asset whose file exists. Some tests also use it as a second project id, which has no render
// until they place one.
constexpr std::string_view kAsset = "11111111-2222-4333-8444-555555555555";
// The lookup knows this id, but the path it returns leads to no file.
constexpr std::string_view kMissingAsset = "22222222-2222-4333-8444-555555555555";
// The lookup itself refuses this id, a different route to the same 404.
constexpr std::string_view kUnknownAsset = "33333333-2222-4333-8444-555555555555";

// The letters a to z over and over, so that a slice tells where it was cut: bytes 10 to 19 are
// "klmnopqrst", and the last 30 run from 's' to 'v'.
std::string hundred_bytes() {
  std::string bytes;
  for (int i = 0; i < 100; ++i)
    bytes += static_cast<char>('a' + i % 26);
  return bytes;
}

// A server with one rendered project and one asset on disk, built afresh for each test. The root
// folder is a subfolder of `temp`, which leaves room beside it for files that lie outside the
// root.
class MediaServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    root = temp / "root";
    std::filesystem::create_directories(root);
    // A fatal failure here or at the server's start makes GoogleTest skip the test body, so the
    // tests may use `server` without a null check.
    ASSERT_TRUE(slot.set(root));
    place_render(kProject, hundred_bytes());
    std::filesystem::create_directories(temp / "assets");
    // The extension is in capitals on purpose: the "asset original" case still expects image/png.
    // The four bytes written here are the content length 4 it expects.
    kavro::testing::write_file(temp / "assets/picture.PNG", "\x89PNG");

    MediaServerOptions options;
    options.root_slot = &slot;
    options.path_policy = &policy;
    options.secret = std::string(kSecret);
    // Gives three outcomes: a file that exists, a path with no file behind it, and an error. The
    // second member of the result stays empty, which is why the thumbnail request in the case
    // table expects 404.
    options.asset_lookup = [this](std::string_view id) -> Result<AssetFiles> {
      if (id == kAsset)
        return AssetFiles{(temp / "assets/picture.PNG").string(), std::nullopt};
      if (id == kMissingAsset)
        return AssetFiles{(temp / "assets/gone.mp4").string(), std::nullopt};
      return fail("unknown asset");
    };
    auto started = MediaServer::start(runtime, std::move(options));
    ASSERT_TRUE(started) << started.error().message;
    server = std::move(*started);
  }

  // Returns the path on disk so that a test can resize the file afterwards. Calling it again for
  // the same project puts other bytes in the same place.
  std::filesystem::path place_render(std::string_view project, std::string_view bytes) {
    // The request path has no "renders" part: /<project>/final.mp4 is served from this deeper
    // path, and asking for /<project>/renders/final.mp4 is expected to give 404.
    const auto file = root / "KavroProjects" / project / "renders/final.mp4";
    std::filesystem::create_directories(file.parent_path());
    kavro::testing::write_file(file, bytes);
    return file;
  }

  std::string media_url(std::string_view path) const {
    return server->media_origin() + std::string(path);
  }
  std::string asset_url(std::string_view path) const {
    return server->asset_origin() + std::string(path);
  }

  // A request carrying the secret, as the web view sends it.
  CurlResponse get(const std::string& url, std::vector<std::string> arguments = {}) {
    // Added after the caller's own arguments; curl takes any number of -H options, so a case's
    // Host or Range header and the secret go out together.
    arguments.push_back("-H");
    arguments.push_back(std::string(kSecretHeader) + ": " + std::string(kSecret));
    return curl(temp.path(), url, std::move(arguments));
  }

  // The whole answer to a HEAD request, headers and whatever follows them.
  static std::string head(std::uint16_t port, const std::string& path,
                          const std::string& range = {}) {
    // Written by hand over a socket, because the tests compare the answer byte for byte and a
    // stray body after the headers has to show up.
    std::string request = "HEAD " + path + " HTTP/1.1\r\nHost: kavro-media.localhost\r\n" +
                          std::string(kSecretHeader) + ": " + std::string(kSecret) + "\r\n";
    if (!range.empty())
      request += "Range: " + range + "\r\n";
    // The close matters: raw_exchange reads until the server closes the connection, and on one
    // kept open it would sit out its receive limit.
    return raw_exchange(port, request + "Connection: close\r\n\r\n");
  }

  // The order of these members matters. They are destroyed from last to first, so the server goes
  // before the runtime it runs on, and both go before the slot, the policy and the folder that its
  // options point to or reach through the lookup.
  kavro::testing::TempFolder temp;
  std::filesystem::path root;
  RuntimeRootSlot slot;
  PathPolicySettings policy;
  async::Runtime runtime{async::RuntimeOptions{2, 2}};
  std::unique_ptr<MediaServer> server;
};

// What a case demands of an answer. A body of none is not checked, and neither is a header that is
// not listed; an empty string, by contrast, demands an empty body.
struct Expected {
  int status;
  std::optional<std::string> body;
  // Header name to value; none: the header must be absent.
  std::map<std::string, std::optional<std::string>> headers = {};
};

// One row of the request table. `asset` chooses the origin the path is appended to, and
// `arguments` are extra curl arguments placed before the URL.
struct RequestCase {
  std::string name;
  bool asset;
  std::string path;
  std::vector<std::string> arguments;
  Expected expected;
};

// Equal to what CurlResponse::header returns for a header that did not come, so one comparison
// covers both presence and absence.
const std::optional<std::string> kAbsent;

// Every row carries the right secret, so the statuses come from the later checks on method, host,
// query, path and file.
TEST_F(MediaServerTest, answers_each_request_as_the_grammar_and_status_table_say) {
  const std::string project(kProject);
  const std::string asset(kAsset);
  const std::string text = "text/plain; charset=utf-8";
  // Some rows break two rules at once to pin the order of the checks: a POST with a foreign host
  // expects 405, not 400, so the method is judged first. Range rows separate a value that can be
  // read but not satisfied, such as 50-10 with its start past its end (416), from one with an
  // unusable byte, which is ignored (200 with the whole file).
  const std::vector<RequestCase> cases = {
      {"rendered video",
       false,
       "/" + project + "/final.mp4",
       {},
       {200,
        hundred_bytes(),
        {{"content-type", "video/mp4"},
         {"accept-ranges", "bytes"},
         {"content-length", "100"},
         {"content-range", kAbsent}}}},
      {"leading slashes", false, "///" + project + "/final.mp4", {}, {200, hundred_bytes()}},
      {"host localhost",
       false,
       "/" + project + "/final.mp4",
       {"-H", "Host: localhost"},
       {200, hundred_bytes()}},
      {"post before the host",
       false,
       "/" + project + "/final.mp4",
       {"-X", "POST", "-H", "Host: elsewhere.example"},
       {405, "method not allowed", {{"content-type", text}}}},
      {"query", false, "/" + project + "/final.mp4?x=1", {}, {400, "invalid media request"}},
      {"empty query", false, "/" + project + "/final.mp4?", {}, {400, "invalid media request"}},
      {"other scheme's host",
       false,
       "/" + project + "/final.mp4",
       {"-H", "Host: kavro-asset.localhost"},
       {400, "invalid media request"}},
      {"no host",
       false,
       "/" + project + "/final.mp4",
       {"-H", "Host:"},
       {400, "invalid media request"}},
      {"id no uuid", false, "/not-a-uuid/final.mp4", {}, {404, "not found"}},
      {"trailing slash", false, "/" + project + "/final.mp4/", {}, {404, "not found"}},
      {"three segments", false, "/" + project + "/renders/final.mp4", {}, {404, "not found"}},
      {"other file", false, "/" + project + "/other.mp4", {}, {404, "not found"}},
      {"project without render",
       false,
       "/" + std::string(kAsset) + "/final.mp4",
       {},
       {404, "not found"}},
      {"range",
       false,
       "/" + project + "/final.mp4",
       {"-H", "Range: bytes=10-19"},
       {206,
        hundred_bytes().substr(10, 10),
        {{"content-range", "bytes 10-19/100"},
         {"content-length", "10"},
         {"content-type", "video/mp4"}}}},
      {"unsatisfiable range",
       false,
       "/" + project + "/final.mp4",
       {"-H", "Range: bytes=50-10"},
       {416, "", {{"content-range", "bytes */100"}, {"content-type", kAbsent}}}},
      {"range with a byte above 0x7E",
       false,
       "/" + project + "/final.mp4",
       {"-H", "Range: bytes=0-9\xC3\xA9"},
       {200, hundred_bytes()}},
      {"asset original",
       true,
       "/" + asset + "/original",
       {},
       {200, "\x89PNG", {{"content-type", "image/png"}, {"content-length", "4"}}}},
      {"asset braced id", true, "/{" + asset + "}/original", {}, {404, ""}},
      {"asset without thumbnail", true, "/" + asset + "/thumbnail", {}, {404, ""}},
      {"asset other item", true, "/" + asset + "/preview", {}, {404, ""}},
      {"asset trailing slash", true, "/" + asset + "/original/", {}, {404, ""}},
      {"asset query", true, "/" + asset + "/original?x", {}, {400, "invalid media request"}},
      {"asset id no uuid", true, "/abc/original", {}, {404, "", {{"content-type", text}}}},
      {"asset unknown", true, "/" + std::string(kUnknownAsset) + "/original", {}, {404, ""}},
      {"asset file refused", true, "/" + std::string(kMissingAsset) + "/original", {}, {404, ""}},
      {"asset on the media host",
       true,
       "/" + asset + "/original",
       {"-H", "Host: kavro-media.localhost"},
       {400, "invalid media request"}},
  };
  for (const RequestCase& given : cases) {
    // Puts the row's name into the failure message, since all rows share the same assertions.
    SCOPED_TRACE(given.name);
    const auto response =
        get(given.asset ? asset_url(given.path) : media_url(given.path), given.arguments);
    EXPECT_EQ(response.status, given.expected.status);
    if (given.expected.body) {
      EXPECT_EQ(response.body, *given.expected.body);
    }
    for (const auto& [name, value] : given.expected.headers) {
      // Compares optionals: a missing header equals kAbsent, and a header that is present must
      // match its value exactly.
      EXPECT_EQ(response.header(name), value) << name;
    }
  }
}

TEST_F(MediaServerTest, answers_head_with_the_headers_of_a_get_and_no_body) {
  const std::string path = "/" + std::string(kProject) + "/final.mp4";
  // The expected text ends with the blank line, so even one byte of body after it would fail the
  // comparison, although Content-Length still says 100.
  EXPECT_EQ(head(server->media_port(), path),
            "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nAccept-Ranges: bytes\r\n"
            "Content-Length: 100\r\n\r\n");
  // The last 30 of 100 bytes are 100 - 30 = 70 up to 99.
  EXPECT_EQ(head(server->media_port(), path, "bytes=-30"),
            "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\nAccept-Ranges: bytes\r\n"
            "Content-Length: 30\r\nContent-Range: bytes 70-99/100\r\n\r\n");
  // The length 9 is that of "not found", the text a GET would have carried.
  EXPECT_EQ(head(server->media_port(), "/" + std::string(kProject) + "/none.mp4"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 9\r\n\r\n");
}

// A Range header the handlers cannot use is as good as absent, whatever byte makes it so, and
// one they can read but not satisfy answers 416: the request is answered either way, and the
// connection serves the next one.
TEST_F(MediaServerTest, answers_a_range_header_it_cannot_use_as_if_it_were_absent) {
  const std::string big(kAsset); // a second project id
  // Grown to 40 MiB without writing any data, which is above the 32 MiB a body may have. A range
  // that counts as absent must then lead to the demand for ranges, not to the whole file.
  std::filesystem::resize_file(place_render(big, ""), 40 * kMebibyte);
  const std::string whole = "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nAccept-Ranges: "
                            "bytes\r\nContent-Length: 100\r\n\r\n" +
                            hundred_bytes();
  // Two kinds of 416 must not be mixed up: this one reports the file's size in Content-Range and
  // has no body, while the next one has a text body and no Content-Range.
  const std::string unsatisfiable =
      "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */100\r\n"
      "Content-Length: 0\r\n\r\n";
  const std::string ranges_needed =
      "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 15\r\n\r\nuse byte ranges";
  struct HeaderCase {
    std::string name;
    std::string project;
    std::string lines; // header lines after the Host and the secret
    std::string answer;
  };
  const std::string small(kProject);
  // Some literals are split after a hex escape because the escape would otherwise swallow the hex
  // digits that follow, such as the 'b' of "bytes". The NUL row needs the s suffix: built from a
  // plain literal, the string would end at the NUL.
  const std::vector<HeaderCase> cases = {
      {"DEL", small, "Range: bytes=0-9\x7F\r\n", whole},
      {"DEL first", small,
       "Range: \x7F"
       "bytes=0-9\r\n",
       whole},
      {"C0 control", small,
       "Range: bytes=\x01"
       "0-9\r\n",
       whole},
      {"NUL", small,
       "Range: bytes=0-\0"
       "9\r\n"s,
       whole},
      {"unit separator", small, "Range: bytes=0-9\x1F\r\n", whole},
      {"escape", small, "Range: bytes=0-9\x1B[0m\r\n", whole},
      {"above 0x7E", small, "Range: bytes=0-9\xC3\xA9\r\n", whole},
      {"in a folded line", small, "Range: bytes=0-9\r\n \x7F\r\n", whole},
      {"DEL, over the limit", big, "Range: bytes=0-9\x7F\r\n", ranges_needed},
      {"control byte in another header", small,
       "X-Note: a\x02"
       "b\r\nRange: bytes=-30\r\n",
       "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\nAccept-Ranges: bytes\r\n"
       "Content-Length: 30\r\nContent-Range: bytes 70-99/100\r\n\r\n" +
           hundred_bytes().substr(70)},
      // A tab is a byte the grammar reads: the value is no range.
      {"tab inside", small, "Range: bytes=0-\t9\r\n", unsatisfiable},
      {"no unit", small, "Range: 0-9\r\n", unsatisfiable},
      {"another unit", small, "Range: items=0-9\r\n", unsatisfiable},
      {"letters", small, "Range: bytes=a-b\r\n", unsatisfiable},
  };
  for (const HeaderCase& given : cases) {
    SCOPED_TRACE(given.name);
    // The given lines follow directly and bring their own line ends; the blank line that completes
    // the header is added when the request is sent.
    const std::string request =
        "GET /" + given.project + "/final.mp4 HTTP/1.1\r\nHost: kavro-media.localhost\r\n" +
        std::string(kSecretHeader) + ": " + std::string(kSecret) + "\r\n" + given.lines;
    // Kept open, then a second request on the same connection that closes it.
    const std::string second =
        "HEAD /" + small + "/final.mp4 HTTP/1.1\r\nHost: kavro-media.localhost\r\n" +
        std::string(kSecretHeader) + ": " + std::string(kSecret) + "\r\nConnection: close\r\n\r\n";
    // Both requests go out in one send, and the two answers must come back in order with nothing
    // between them. Cutting the 100 body bytes off `whole` leaves the headers alone, which is what
    // the HEAD expects. A connection dropped after the odd header would lose this second part.
    EXPECT_EQ(raw_exchange(server->media_port(), request + "\r\n" + second),
              given.answer + whole.substr(0, whole.size() - 100));
  }
  // An unreadable host is no host, and an unreadable secret no secret.
  EXPECT_TRUE(raw_exchange(server->media_port(),
                           "GET /" + small + "/final.mp4 HTTP/1.1\r\nHost: kavro-media.\x01" +
                               "localhost\r\n" + std::string(kSecretHeader) + ": " +
                               std::string(kSecret) + "\r\nConnection: close\r\n\r\n")
                  .starts_with("HTTP/1.1 400 Bad Request\r\n"));
  // The secret is right except for one trailing DEL byte, and that is enough to turn the answer
  // into a 403.
  EXPECT_TRUE(raw_exchange(server->media_port(),
                           "GET /" + small + "/final.mp4 HTTP/1.1\r\nHost: kavro-media.localhost" +
                               "\r\n" + std::string(kSecretHeader) + ": " + std::string(kSecret) +
                               "\x7F\r\nConnection: close\r\n\r\n")
                  .starts_with("HTTP/1.1 403 Forbidden\r\n"));
}

TEST_F(MediaServerTest, refuses_requests_without_the_secret) {
  const std::string url = media_url("/" + std::string(kProject) + "/final.mp4");
  // Calls curl directly, since get would add the secret.
  EXPECT_EQ(curl(temp.path(), url).status, 403);
  EXPECT_EQ(curl(temp.path(), url, {"-H", std::string(kSecretHeader) + ": wrong"}).status, 403);
  EXPECT_EQ(curl(temp.path(), asset_url("/" + std::string(kAsset) + "/original")).status, 403);
  // The same URL with the secret succeeds, so the refusals above are due to the secret and not to
  // the path.
  EXPECT_EQ(get(url).status, 200);
}

TEST_F(MediaServerTest, bounds_every_body_to_32_mib) {
  const std::string big(kAsset); // a second project id
  const auto file = place_render(big, "");
  std::filesystem::resize_file(file, 100 * kMebibyte);
  const std::string url = media_url("/" + big + "/final.mp4");

  // Without a range the whole 100 MiB would be the body, so the server asks for ranges instead of
  // cutting the file short.
  auto response = get(url);
  EXPECT_EQ(response.status, 416);
  EXPECT_EQ(response.body, "use byte ranges");

  // A HEAD sends no body, so the limit does not apply and the full size is reported: 100 * 1048576
  // = 104857600.
  EXPECT_EQ(head(server->media_port(), "/" + big + "/final.mp4"),
            "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nAccept-Ranges: bytes\r\n"
            "Content-Length: 104857600\r\n\r\n");

  // An open range is shortened to the limit: 32 MiB is 33554432 bytes, so the last byte sent is
  // 33554431. Content-Range still gives the full size, from which a client can tell that more
  // follows.
  response = get(url, {"-H", "Range: bytes=0-"});
  EXPECT_EQ(response.status, 206);
  EXPECT_EQ(response.header("content-length"), "33554432");
  EXPECT_EQ(response.header("content-range"), "bytes 0-33554431/104857600");
  EXPECT_EQ(response.body.size(), 32 * kMebibyte);

  // The last 50 MiB start at 100 - 50 = 50 MiB, byte 52428800. Cut to 32 MiB, they end at 52428800
  // + 33554432 - 1 = 85983231, well before the end of the file.
  response = get(url, {"-H", "Range: bytes=-" + std::to_string(50 * kMebibyte)});
  EXPECT_EQ(response.status, 206);
  EXPECT_EQ(response.header("content-range"), "bytes 52428800-85983231/104857600");
  EXPECT_EQ(response.body.size(), 32 * kMebibyte);

  // The limit is inclusive: a file of exactly 32 MiB still comes whole without a range.
  std::filesystem::resize_file(file, 32 * kMebibyte);
  response = get(url);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body.size(), 32 * kMebibyte);

  // An empty file is a valid answer of length 0, but no range can be satisfied in it, not even one
  // from byte 0.
  std::filesystem::resize_file(file, 0);
  response = get(url);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("content-length"), "0");
  response = get(url, {"-H", "Range: bytes=0-"});
  EXPECT_EQ(response.status, 416);
  EXPECT_EQ(response.header("content-range"), "bytes */0");
}

TEST_F(MediaServerTest, confines_rendered_media_to_the_projects_folder) {
  // Beside the root folder, not under it, so a link is the one way to reach it through a project
  // path.
  const auto outside = temp / "outside";
  std::filesystem::create_directories(outside / "renders");
  kavro::testing::write_file(outside / "renders/final.mp4", "secret video");

  // Here the project folder itself is the link; the next case has a real folder and links only the
  // file. Both must be caught.
  const std::string linked_project = "aaaaaaaa-2222-4333-8444-555555555555";
  std::filesystem::create_directory_symlink(outside, root / "KavroProjects" / linked_project);
  EXPECT_EQ(get(media_url("/" + linked_project + "/final.mp4")).body, "not found");

  const std::string linked_file = "bbbbbbbb-2222-4333-8444-555555555555";
  std::filesystem::create_directories(root / "KavroProjects" / linked_file / "renders");
  std::filesystem::create_symlink(outside / "renders/final.mp4",
                                  root / "KavroProjects" / linked_file / "renders/final.mp4");
  EXPECT_EQ(get(media_url("/" + linked_file + "/final.mp4")).status, 404);

  // A link that stays inside the projects folder is followed.
  const std::string alias = "cccccccc-2222-4333-8444-555555555555";
  // What decides is where a link ends, not that there is one: this alias resolves to the first
  // project's folder and serves its render.
  std::filesystem::create_directory_symlink(root / "KavroProjects" / kProject,
                                            root / "KavroProjects" / alias);
  EXPECT_EQ(get(media_url("/" + alias + "/final.mp4")).body, hundred_bytes());

  // A render folder in place of the file is no ordinary file.
  const std::string folder_render = "dddddddd-2222-4333-8444-555555555555";
  std::filesystem::create_directories(root / "KavroProjects" / folder_render / "renders/final.mp4");
  EXPECT_EQ(get(media_url("/" + folder_render + "/final.mp4")).body, "not found");
}

TEST_F(MediaServerTest, serves_a_replaced_file_in_its_new_form) {
  const std::string url = media_url("/" + std::string(kProject) + "/final.mp4");
  EXPECT_EQ(get(url).body, hundred_bytes());
  // Same path, but 10 bytes in place of 100, so content or a length remembered from the first
  // request would show up in the second answer.
  place_render(kProject, "new render");
  EXPECT_EQ(get(url).body, "new render");
}

// A request without the secret, so that its answer (403) looks at nothing but the server's limits.
constexpr std::string_view kRequest = "GET /x HTTP/1.1\r\nHost: kavro-media.localhost\r\n\r\n";

// Until the connection has had its whole 403 answer.
bool answered(LoopbackConnection& connection) {
  // Kept across the polls, because received_now takes the bytes off the socket and an answer may
  // arrive in pieces. It starts empty on each call, so the same connection can be checked again
  // after another request.
  std::string received;
  return kavro::testing::eventually([&] {
    received += connection.received_now();
    return received.starts_with("HTTP/1.1 403") && received.ends_with(kForbidden);
  });
}

// A server with limits of the test's own.
class MediaServerLimits : public ::testing::Test {
protected:
  // Takes the test's limits and adds the secret. An assertion that fails here leaves only this
  // function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void start(MediaServerOptions options) {
    options.secret = std::string(kSecret);
    auto started = MediaServer::start(runtime, std::move(options));
    ASSERT_TRUE(started) << started.error().message;
    server = std::move(*started);
  }

  async::Runtime runtime{async::RuntimeOptions{2, 2}};
  std::unique_ptr<MediaServer> server;
};

TEST_F(MediaServerLimits, closes_a_connection_whose_header_is_not_whole_in_time) {
  MediaServerOptions options;
  options.header_timeout = 200ms;
  // Past the test's own wait: only the header's limit can close these connections in time.
  options.idle_timeout = 2 * kavro::testing::kHang;
  ASSERT_NO_FATAL_FAILURE(start(std::move(options)));
  // One connection sends nothing at all, the other stops after 20 bytes, in the middle of the word
  // "Host". Both must run into the same limit.
  for (const std::string_view sent : {std::string_view{}, kRequest.substr(0, 20)}) {
    SCOPED_TRACE(std::string("sent: ") + std::string(sent));
    LoopbackConnection slow(server->media_port());
    ASSERT_TRUE(sent.empty() || slow.send(sent));
    EXPECT_EQ(slow.receive_to_end(
                  std::chrono::duration_cast<std::chrono::seconds>(kavro::testing::kHang)),
              "");
    // An empty result alone proves nothing, since a receive that timed out returns the same; this
    // tells the server's close from the client's own limit.
    EXPECT_TRUE(slow.closed_by_server());
  }
  // A header that is whole in time is answered.
  LoopbackConnection prompt(server->media_port());
  ASSERT_TRUE(prompt.send(kRequest));
  EXPECT_TRUE(answered(prompt));
}

TEST_F(MediaServerLimits, serves_no_more_connections_at_once_than_its_limit) {
  MediaServerOptions options;
  options.max_connections = 2;
  // Long enough that the header timeout does not end a waiting connection and free a place behind
  // the test's back.
  options.header_timeout = kavro::testing::kHang;
  ASSERT_NO_FATAL_FAILURE(start(std::move(options)));
  // Served on both ports: the limit is the server's, not a port's.
  auto first = std::make_unique<LoopbackConnection>(server->asset_port());
  ASSERT_TRUE(first->send(kRequest));
  ASSERT_TRUE(answered(*first));
  LoopbackConnection second(server->media_port());
  ASSERT_TRUE(second.send(kRequest));
  ASSERT_TRUE(answered(second));
  LoopbackConnection third(server->media_port());
  // Succeeds even while the server has no place for this connection: it shows only that the system
  // took the bytes, not that anyone has read them.
  ASSERT_TRUE(third.send(kRequest));
  // The served connections go on being answered meanwhile; the third waits for a place.
  ASSERT_TRUE(second.send(kRequest));
  ASSERT_TRUE(answered(second));
  // Checked after the second connection got another answer, so the server was demonstrably at work
  // while the third one went without.
  EXPECT_EQ(third.received_now(), "");
  // Closes the connection on the asset port. The place it frees goes to a caller on the media
  // port, which shows that both draw on one count.
  first.reset();
  EXPECT_TRUE(answered(third));
}

// A server of one place on a runtime of one thread, whose accept calls the test can fail.
class MediaServerAccepts : public ::testing::Test {
protected:
  // The retry pause is a constructor argument so that a derived fixture can set it before SetUp
  // starts the server.
  explicit MediaServerAccepts(std::chrono::milliseconds accept_retry = 10ms)
      : accept_retry(accept_retry) {}

  void SetUp() override {
    std::promise<std::string> installed;
    // The faults are installed for the thread that runs this task. With a single thread in the
    // runtime, that is also the thread on which the server's accepts run.
    boost::asio::post(runtime.executor(),
                      [&] { installed.set_value(faults.install_on_this_thread()); });
    // Waits for the task, which refers to the local promise, and has the faults in place before
    // the server starts. An empty string means the installation succeeded.
    ASSERT_EQ(installed.get_future().get(), "");
    MediaServerOptions options;
    options.secret = std::string(kSecret);
    // With a single place, one that is not given back after a failed accept would block every
    // later connection, so the loss shows at once.
    options.max_connections = 1;
    options.header_timeout = kavro::testing::kHang;
    options.accept_retry = accept_retry;
    auto started = MediaServer::start(runtime, std::move(options));
    ASSERT_TRUE(started) << started.error().message;
    server = std::move(*started);
  }

  // Until `port`'s next accept has failed with `error`.
  void fail_an_accept(std::uint16_t port, int error) {
    // The order matters: the count is read and the fault armed before the connection is made,
    // because connecting is what sets off the accept that should fail.
    const std::size_t failed_before = faults.failed();
    faults.fail_next(error);
    LoopbackConnection lost(port);
    ASSERT_TRUE(kavro::testing::eventually([&] { return faults.failed() == failed_before + 1; }));
  }

  const std::chrono::milliseconds accept_retry;
  // Outlives the runtime, whose thread keeps its filter to the end.
  AcceptFaults faults;
  // Declared between the faults and the server, so on destruction the server goes first, then the
  // runtime with its thread, then the faults.
  async::Runtime runtime{async::RuntimeOptions{1, 2}};
  std::unique_ptr<MediaServer> server;
};

// A connection that fails before it is taken costs the server nothing: the accept that finds it
// gone gives the place and the thread back at once, to the other port and to the next caller of
// its own port.
TEST_F(MediaServerAccepts, a_connection_that_fails_before_it_is_taken_holds_no_place) {
  // Errors that concern the one connection being accepted, not the listening port, so there is no
  // reason to pause before the next accept.
  const int errors[] = {ECONNABORTED, EPROTO,       ENETDOWN,   ENOPROTOOPT, EHOSTDOWN,
                        ENONET,       EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH};
  for (const int error : errors) {
    SCOPED_TRACE(std::strerror(error));
    const std::size_t failed_before = faults.failed();
    faults.fail_next(error);
    // Unlike in fail_an_accept, this connection stays open at the client's end until the round is
    // over, while the other two are served.
    LoopbackConnection lost(server->asset_port());
    ASSERT_TRUE(kavro::testing::eventually([&] { return faults.failed() == failed_before + 1; }));
    {
      // The inner block closes this connection before the next one is made; otherwise it would
      // hold the only place and the port that failed could not be tested.
      LoopbackConnection other(server->media_port());
      ASSERT_TRUE(other.send(kRequest));
      EXPECT_TRUE(answered(other));
    }
    LoopbackConnection next(server->asset_port());
    ASSERT_TRUE(next.send(kRequest));
    EXPECT_TRUE(answered(next));
  }
}

// A shortage of descriptors or memory is a reason to wait a moment, not to stop taking
// connections: the port that met it serves its next request, and so does the other port.
TEST_F(MediaServerAccepts,
       a_shortage_at_an_accept_pauses_that_port_and_its_next_request_is_served) {
  for (const int error : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
    SCOPED_TRACE(std::strerror(error));
    // Each error is tried on both ports in turn, so neither one's recovery is taken for granted.
    for (const std::uint16_t port : {server->asset_port(), server->media_port()}) {
      ASSERT_NO_FATAL_FAILURE(fail_an_accept(port, error));
      // Made after the failure was counted, so this connection may have to wait out the short
      // retry pause before it is taken.
      LoopbackConnection next(port);
      ASSERT_TRUE(next.send(kRequest));
      ASSERT_TRUE(answered(next)) << "port " << port << " took no more connections";
    }
  }
}

// A port that pauses after a shortage holds no place meanwhile: with one place in all, the other
// port goes on serving.
class MediaServerLongRetry : public MediaServerAccepts {
protected:
  // A pause longer than the tests wait, so an answer that arrives in time must have come while the
  // port was still pausing.
  MediaServerLongRetry() : MediaServerAccepts(2 * kavro::testing::kHang) {}
};

TEST_F(MediaServerLongRetry, a_port_pausing_after_a_shortage_holds_no_place) {
  ASSERT_NO_FATAL_FAILURE(fail_an_accept(server->asset_port(), EMFILE));
  // The asset port is now pausing. If it kept the single place during that time, this request
  // would get no answer.
  LoopbackConnection other(server->media_port());
  ASSERT_TRUE(other.send(kRequest));
  EXPECT_TRUE(answered(other));
}

TEST(AssetContentType, follows_the_extension_in_any_case) {
  // Capitals in M4A and JPG check that case is ignored. A type not in the list, a name without an
  // extension and an extension with a byte that is not text all fall back to plain text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.mp4", "video/mp4"},
      {"a.M4A", "audio/mp4"},
      {"a.mov", "video/quicktime"},
      {"a.mkv", "video/x-matroska"},
      {"a.webm", "video/webm"},
      {"a.JPG", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.png", "image/png"},
      {"a.webp", "image/webp"},
      {"a.mp3", "audio/mpeg"},
      {"a.wav", "audio/wav"},
      {"a.aac", "audio/aac"},
      {"a.gif", "text/plain; charset=utf-8"},
      {"noextension", "text/plain; charset=utf-8"},
      {"a.\xFFmp4", "text/plain; charset=utf-8"},
  };
  for (const auto& [file, type] : cases)
    EXPECT_EQ(asset_content_type(file), type) << file;
}

} // namespace
} // namespace kavro::shell::media
