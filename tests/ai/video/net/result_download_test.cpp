/*
 * Runs the video download against a scripted local peer and judges it by the text it returns, the
 * bytes at the destination and the requests the peer recorded. The fixture puts a known old file
 * at the destination, so a test can tell a replaced file from an untouched one. Each test scripts
 * its routes, calls the download helper once per path and compares the answer with "stored" or an
 * error constant. The peer's records add up over a test, so the expected counts are running
 * totals.
 */
#include "ai/video/detail/result_download.hpp"
#include "core/text/base64.hpp"
#include "tests/ai/tasks/net/video_peer_fixture.hpp"
#include "tests/support/packaged_media.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace kavro::ai {
namespace {

namespace asio = boost::asio;
using kavro::testing::MediaFixtures;
using testing::ProviderPeer;

// The least that passes the container check: a file type box head and nothing else.
const std::string mp4_head("\0\0\0\x18"
                           "ftypmp42",
                           12);

// Reads the whole file in binary mode. A file that can't be opened gives an empty string, so a
// destination that has vanished also fails a comparison with the old content.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The body travels as base64 because the script is JSON and the video bytes include NULs.
json::Value video_route(std::string path, const std::string& bytes) {
  return {
      {"method", "GET"}, {"path", std::move(path)}, {"body_base64", text::encode_base64(bytes)}};
}

json::Value redirect(std::string path, std::string location, int status = 302) {
  return {{"method", "GET"},
          {"path", std::move(path)},
          {"status", status},
          {"headers", {{"Location", std::move(location)}}}};
}

class AiVideoResultDownload : public testing::VideoPeerTest {
protected:
  // Runs after the member initializers, so destination is already set. The temporary stream closes
  // at the end of the statement, which puts the text on disk before a download starts.
  AiVideoResultDownload() { std::ofstream(destination) << "previous video"; }

  // Returns "stored" or the error message, so one comparison covers both outcomes. Without a
  // credential the request has none, and an empty credential_origin stands for the peer's own
  // origin. The parsed URLs are dereferenced unchecked, so origin and path must join into a valid
  // URL.
  std::string download(const ProviderPeer& peer, std::string path,
                       std::optional<CredentialHeader> credential = std::nullopt,
                       std::string credential_origin = "") {
    VideoDownload request{
        *url::Url::parse(origin(peer) + path), std::nullopt, destination, {true, false}};
    if (credential)
      request.credential = DownloadCredential{
          *url::Url::parse(credential_origin.empty() ? origin(peer) : credential_origin),
          ApiKey(std::string("sk-download")), *credential};
    // The lambda captures nothing and takes the request by value, so the coroutine owns it across
    // suspensions. The locks and settings are references to fixture members, which outlive the
    // run.
    return run([](VideoDownload request, VideoTargetLocks& targets,
                  const TransportSettings& settings) -> asio::awaitable<std::string> {
      auto stored = co_await download_video_result(std::move(request), targets, settings);
      co_return stored ? "stored" : stored.error().message;
    }(std::move(request), video_targets, settings));
  }

  VideoTargetLocks video_targets;

  // The partial file shares the destination's folder and stem, with another extension. One that
  // stays behind after a refusal means the cleanup was missed.
  bool working_file_left() const {
    return std::filesystem::exists(temp.path() / "scene.downloading");
  }

  std::filesystem::path destination = temp.path() / "scene.mp4";
};

TEST_F(AiVideoResultDownload, redirects_and_the_credential_origin) {
  ProviderPeer peer(temp.path(),
                    json::Value::array({
                        redirect("/v/1", "/v/2"),
                        redirect("/v/2", "/v/3", 307),
                        redirect("/v/3", "/v/4", 301),
                        video_route("/v/4", MediaFixtures::mp4()),
                        redirect("/w/1", "/w/2"),
                        redirect("/w/2", "/w/3"),
                        redirect("/w/3", "/w/4"),
                        redirect("/w/4", "/w/5"),
                        redirect("/x/1", "http://example.test/v.mp4"),
                        {{"method", "GET"}, {"path", "/x/2"}, {"status", 302}},
                        video_route("/g/1", mp4_head),
                        {{"method", "GET"}, {"path", "/x/3"}, {"status", 404}},
                    }),
                    {"127.0.0.1:0", "127.0.0.1:0"});
  // Three redirects, with statuses 302, 307 and 301, are followed to the video at /v/4. That makes
  // four requests.
  EXPECT_EQ(download(peer, "/v/1", CredentialHeader::bearer), "stored");
  EXPECT_EQ(file_bytes(destination), MediaFixtures::mp4());
  auto records = peer.records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(header_of(records[0], "Authorization"), "Bearer sk-download");
  // Redirected requests carry no key, though they stay on the same host.
  for (std::size_t i = 1; i < 4; ++i)
    EXPECT_EQ(header_of(records[i], "Authorization"), "") << i;

  // The fourth redirect in a row ends the download: /w/1 to /w/4 are asked, /w/5 is not. The total
  // grows from 4 to 8.
  EXPECT_EQ(download(peer, "/w/1"), kDownloadTooManyRedirects);
  EXPECT_EQ(peer.records().size(), 8u);
  EXPECT_EQ(download(peer, "/x/1"), kProviderUrlRefused);
  EXPECT_EQ(download(peer, "/x/2"), kDownloadRedirectInvalid);
  // Another origin than the credential's: refused before anything is sent.
  EXPECT_EQ(download(peer, "/g/1", CredentialHeader::goog_api_key, origin(peer, 1)),
            kDownloadCredentialOrigin);
  // The 8 requests so far plus /x/1 and /x/2 make 10, so the attempt with the foreign credential
  // origin added none.
  EXPECT_EQ(peer.records().size(), 10u);
  // The same path and credential kind succeed once the credential's origin is the peer's own.
  EXPECT_EQ(download(peer, "/g/1", CredentialHeader::goog_api_key), "stored");
  EXPECT_EQ(header_of(peer.records().back(), "x-goog-api-key"), "sk-download");
  EXPECT_EQ(download(peer, "/x/3"), kDownloadStatusFailed);
  EXPECT_FALSE(working_file_left());
}

TEST_F(AiVideoResultDownload, bodies_that_are_refused_leave_the_destination_alone) {
  // The byte strings get an explicit length because they begin with NULs, which would end a plain
  // C string at once. The literals are split after \x18 because a hex escape would also take in
  // the "f" of "ftyp". The first body is 11 bytes, one too short; the second has 12 but another
  // box type. /cut sends 1024 bytes while announcing the full length.
  ProviderPeer peer(temp.path(),
                    json::Value::array({
                        video_route("/short", std::string("\0\0\0\x18"
                                                          "ftypmp4",
                                                          11)),
                        video_route("/not-mp4", std::string("\0\0\0\x18"
                                                            "mdat----",
                                                            12)),
                        {{"method", "GET"},
                         {"path", "/cut"},
                         {"body_base64", text::encode_base64(MediaFixtures::mp4().substr(0, 1024))},
                         {"content_length", MediaFixtures::mp4().size()}},
                        {{"method", "GET"},
                         {"path", "/announced"},
                         {"body_base64", text::encode_base64(mp4_head)},
                         {"generate", 12},
                         {"content_length", kVideoBodyLimit + 1}},
                        video_route("/exact", mp4_head),
                    }),
                    {"127.0.0.1:0"});
  for (const auto& [path, outcome] : std::vector<std::pair<std::string, std::string_view>>{
           {"/short", kDownloadNotMp4},
           {"/not-mp4", kDownloadNotMp4},
           {"/cut", kDownloadInterrupted},
           {"/announced", kDownloadAnnouncedTooLarge}}) {
    EXPECT_EQ(download(peer, path), outcome) << path;
    EXPECT_EQ(file_bytes(destination), "previous video") << path;
    EXPECT_FALSE(working_file_left()) << path;
  }
  // A 12-byte body with the file type box is an MP4 whatever follows.
  EXPECT_EQ(download(peer, "/exact"), "stored");
  // No refusal in the loop replaced the old file, so this is the first change to the destination
  // in this test.
  EXPECT_EQ(file_bytes(destination), mp4_head);
}

// Tests both sides of the limit: a body of exactly kVideoBodyLimit bytes is stored, one byte more
// is refused. The larger one announces no length, so the excess shows only in the bytes received,
// hence another error than for /announced.
TEST_F(AiVideoResultDownload, half_a_gibibyte_at_most) {
  ProviderPeer peer(temp.path(),
                    json::Value::array({
                        {{"method", "GET"},
                         {"path", "/limit"},
                         {"body_base64", text::encode_base64(mp4_head)},
                         {"generate", kVideoBodyLimit}},
                        {{"method", "GET"},
                         {"path", "/over"},
                         {"body_base64", text::encode_base64(mp4_head)},
                         {"generate", kVideoBodyLimit + 1},
                         {"no_length", true}},
                    }),
                    {"127.0.0.1:0"});
  EXPECT_EQ(download(peer, "/limit"), "stored");
  EXPECT_EQ(std::filesystem::file_size(destination), kVideoBodyLimit);
  // The first download replaced the old text, so it is put back to show that the refusal below
  // leaves the destination alone.
  std::filesystem::remove(destination);
  std::ofstream(destination) << "previous video";
  EXPECT_EQ(download(peer, "/over"), kDownloadReceivedTooLarge);
  EXPECT_EQ(file_bytes(destination), "previous video");
  EXPECT_FALSE(working_file_left());
}

} // namespace
} // namespace kavro::ai
