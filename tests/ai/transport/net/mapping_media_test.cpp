/*
 * Checks how a mapping's reply becomes image bytes or a stored video, by link, by Base64 or as the
 * raw body. Each call sends one generation request to a scripted peer; a link then leads to a
 * second request for media, or to the fixture's download hook for video. Videos stored from a
 * reply are compared on disk, along with the .part file next to the target, which must be gone
 * after success and failure alike. Replies are scripted in call order, and the saves of a test
 * share one set of target locks.
 */
#include "ai/transport/detail/mapping_validation.hpp"
#include "ai/transport/mapping_media.hpp"
#include "tests/ai/transport/net/provider_fixture.hpp"
#include "tests/core/async/support.hpp"
#include "tests/support/waiting.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/resource.h>

namespace kavro::ai {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kavro::ai::testing::ProviderPeer;

// A missing file gives an empty string, since a stream that failed to open yields no characters;
// tests for absence ask the file system instead.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An MP4 head (a file type box) followed by `fill`.
std::string mp4_bytes(std::string fill) {
  // The length argument keeps the leading zero bytes, which would otherwise end the literal at
  // once. The head is 12 bytes long, with ftyp at offset 4.
  return std::string("\0\0\0\x18", 4) + "ftypmp42" + std::move(fill);
}

class AiMappingMedia : public async::testing::AsyncTest {
protected:
  AiMappingMedia() {
    settings.connect_timeout = kavro::testing::kGenerousLimit;
    settings.total_timeout = kavro::testing::kGenerousLimit;
  }

  ProviderProfile connection(const ProviderPeer& peer, std::string response_type,
                             std::string text_path = "/r") const {
    json::Value mapping = {{"method", "POST"},
                           {"endpoint", "/gen"},
                           {"auth", "bearer"},
                           {"textPath", std::move(text_path)},
                           {"body", {{"p", "${PROMPT}"}, {"m", "${MODEL}"}}}};
    // Leaving the key out is not the same as a bad value: a missing type is reported after the
    // request went out, a bad one before.
    if (!response_type.empty())
      mapping["responseType"] = std::move(response_type);
    ProviderProfile profile;
    profile.protocol = "CUSTOM_HTTP_JSON";
    profile.base_url = "http://127.0.0.1:" + peer.port() + "/api";
    profile.model_metadata = {{"allowLocalAi", true}, {"genericHttp", std::move(mapping)}};
    return profile;
  }

  std::string media(const ProviderProfile& profile) {
    return run([](const ProviderProfile& profile, UploadRegistry& uploads,
                  const TransportSettings& settings) -> asio::awaitable<std::string> {
      auto bytes = co_await run_http_mapping_media(profile, "k", "m1", "a cat", uploads, settings);
      co_return bytes ? std::string(bytes->begin(), bytes->end()) : bytes.error().message;
    }(profile, uploads, settings));
  }

  std::string video(const ProviderProfile& profile, const std::filesystem::path& target) {
    return run([](const ProviderProfile& profile, const std::filesystem::path& target,
                  const DownloadVideoResult& download, UploadRegistry& uploads,
                  VideoTargetLocks& targets,
                  const TransportSettings& settings) -> asio::awaitable<std::string> {
      auto stored = co_await run_http_mapping_video(profile, "k", "m1", "a cat", target, download,
                                                    uploads, targets, settings);
      co_return stored ? "stored" : stored.error().message;
    }(profile, target, download, uploads, video_targets, settings));
  }

  kavro::testing::TempFolder temp;
  TransportSettings settings;
  // The files this test's calls may upload.
  UploadRegistry uploads{system_clock(), shell::built_in_path_policy()};
  // Shared by every save of the test, as by every save of one environment.
  VideoTargetLocks video_targets;
  std::vector<std::string> downloaded;
  // Notes the link, the permission and the file name, and reports success without writing a file.
  // The closure lives in the fixture, so it and its captured this outlast a suspended call.
  DownloadVideoResult download = [this](url::Url link, NetworkPermissions permissions,
                                        std::filesystem::path target) -> asio::awaitable<Status> {
    downloaded.push_back(link.href() + (permissions.allow_local_ai ? " local " : " ") +
                         target.filename().string());
    co_return Status{};
  };
};

json::Value gen(std::string body, json::Value headers = json::Value::object()) {
  return {
      {"method", "POST"}, {"path", "/api/gen"}, {"body", std::move(body)}, {"headers", headers}};
}

TEST_F(AiMappingMedia, url_base64_and_binary_replies_give_the_media) {
  // Exactly the limit must pass and one byte more must fail.
  const std::string limit_media(kMediaLimit, 'i');
  // A url reply takes two entries, the generated link and its GET, and the others take one: 4 x 2
  // + 8 = 16 requests. The links start at the root, so /media/a.png does not fall under the base
  // URL's /api.
  json::Value script = json::Value::array({
      gen(R"({"r":"/media/a.png"})"),
      {{"method", "GET"}, {"path", "/media/a.png"}, {"body", "PNGBYTES"}},
      gen(R"({"r":"/media/missing.png"})"),
      {{"method", "GET"}, {"path", "/media/missing.png"}, {"status", 404}},
      gen(R"({"r":"/media/limit"})"),
      {{"method", "GET"}, {"path", "/media/limit"}, {"body", limit_media}},
      gen(R"({"r":"/media/over"})"),
      {{"method", "GET"}, {"path", "/media/over"}, {"body", limit_media + "i"}},
      gen(R"({"r":"data:image/png;base64,aGk="})"),
      gen(R"({"r":"data:image/png,aGk="})"),
      gen(R"({"r":"DATA:image/png;base64,aGk="})"),
      gen(R"({"r":"aGk="})"),
      gen(R"({"error":"quota"})", {{"Content-Type", "application/json"}}),
      gen("", {{"Content-Type", "image/png"}}),
      gen("<p>", {{"Content-Type", "Text/HTML; charset=utf-8"}}),
      gen(R"({"r":"x"})"),
  });
  ProviderPeer peer(temp.path(), script, {"127.0.0.1:0"});
  EXPECT_EQ(media(connection(peer, "url")), "PNGBYTES");
  EXPECT_EQ(media(connection(peer, "url")), kMediaDownloadFailed.text());
  EXPECT_EQ(media(connection(peer, "url")).size(), kMediaLimit);
  EXPECT_EQ(media(connection(peer, "url")), kProviderResponseTooLarge);
  EXPECT_EQ(media(connection(peer, "base64")), "hi");
  EXPECT_EQ(media(connection(peer, "base64")), kMediaDataUriInvalid);
  // The data: prefix is matched by case: DATA: is not taken as a data URI and ends in the encoding
  // error instead.
  EXPECT_EQ(media(connection(peer, "base64")), kMediaEncodingInvalid);
  EXPECT_EQ(media(connection(peer, "base64")), "hi");
  // A binary reply is never parsed: an error body comes back as the media.
  EXPECT_EQ(media(connection(peer, "binary")), R"({"error":"quota"})");
  EXPECT_EQ(media(connection(peer, "binary")), kMediaEmptyOrPage.text());
  // This body is not empty, so it is refused as a page.
  EXPECT_EQ(media(connection(peer, "binary")), kMediaEmptyOrPage.text());
  EXPECT_EQ(media(connection(peer, "")), kMediaResponseTypeInvalid.text());
  // Refused by the mapping's own rules before anything is sent.
  EXPECT_EQ(media(connection(peer, "URL")), kMappingResponseTypeInvalid);
  const auto records = peer.records();
  ASSERT_EQ(records.size(), 16u);
  EXPECT_EQ(ProviderPeer::body_of(records[0]), R"({"m":"m1","p":"a cat"})");
  // The media link is fetched without the key or the mapping's headers.
  for (const json::Value& pair : records[1]["headers"])
    EXPECT_NE(pair[0], "Authorization");
}

TEST_F(AiMappingMedia, synchronous_video_by_reply_type) {
  const auto target = temp.path() / "scene.mp4";
  // The Base64 replies show how little counts as an MP4: eight bytes with ftyp at offset 4 pass,
  // while seven bytes, or mdat in that place, do not. A data URI is refused here, though the media
  // call takes one.
  json::Value script = json::Value::array({
      gen(R"({"r":"/v/final.mp4"})"),
      gen(R"({"r":")" + text::encode_base64(mp4_bytes("base64 video")) + R"("})"),
      gen(R"({"r":")" + text::encode_base64(std::string("\0\0\0\0ftyp", 8)) + R"("})"),
      gen(R"({"r":")" + text::encode_base64(std::string("\0\0\0\0fty", 7)) + R"("})"),
      gen(R"({"r":")" + text::encode_base64(std::string("\0\0\0\0mdat....", 12)) + R"("})"),
      gen(R"({"r":"data:video/mp4;base64,AAAAAGZ0eXA="})"),
      gen(R"({"r":"unread"})"),
  });
  ProviderPeer peer(temp.path(), script, {"127.0.0.1:0"});
  EXPECT_EQ(video(connection(peer, "url"), target), "stored");
  // The relative link is made absolute against the provider and handed over with the final file
  // name, not the .part one.
  EXPECT_EQ(downloaded, std::vector<std::string>{"http://127.0.0.1:" + peer.port() +
                                                 "/v/final.mp4 local scene.mp4"});
  EXPECT_EQ(video(connection(peer, "base64"), target), "stored");
  EXPECT_EQ(file_text(target), mp4_bytes("base64 video"));
  EXPECT_EQ(video(connection(peer, "base64"), target), "stored");
  EXPECT_EQ(video(connection(peer, "base64"), target), kVideoBase64NotMp4);
  EXPECT_EQ(video(connection(peer, "base64"), target), kVideoBase64NotMp4);
  EXPECT_EQ(video(connection(peer, "base64"), target), kVideoBase64Invalid);
  // Refused before the reply is read.
  EXPECT_EQ(video(connection(peer, ""), target), kVideoResponseTypeInvalid.text());
  EXPECT_EQ(peer.records().size(), 7u);
}

TEST_F(AiMappingMedia, binary_video_installs_only_a_whole_mp4) {
  const auto target = temp.path() / "clip.mp4";
  // The temporary file has the target's name with its extension replaced, so it lies in the same
  // folder.
  const auto part = temp.path() / "clip.part";
  const std::string first = mp4_bytes(std::string(200000, 'a'));
  // In call order: a good file, one of 11 bytes that is too short although ftyp is in place, one
  // declared a byte over 512 MiB, a short good file, and one cut off after 9 bytes. The third
  // sends a single byte, so its refusal rests on the declared length.
  json::Value script = json::Value::array({
      gen(first),
      gen(mp4_bytes("abc").substr(0, 11)),
      {{"method", "POST"}, {"path", "/api/gen"}, {"body", "x"}, {"content_length", 536870913}},
      gen(mp4_bytes("short")),
      {{"method", "POST"}, {"path", "/api/gen"}, {"body", mp4_bytes("cut off")}, {"drop_after", 9}},
  });
  ProviderPeer peer(temp.path(), script, {"127.0.0.1:0"});
  EXPECT_EQ(video(connection(peer, "binary"), target), "stored");
  EXPECT_EQ(file_text(target), first);
  EXPECT_FALSE(std::filesystem::exists(part));

  // A leftover temporary file, even a link to elsewhere, is replaced, never written through.
  const auto elsewhere = temp.path() / "elsewhere";
  std::ofstream(elsewhere) << "keep";
  std::filesystem::create_symlink(elsewhere, part);
  EXPECT_EQ(video(connection(peer, "binary"), target), kVideoNotMp4);
  EXPECT_EQ(video(connection(peer, "binary"), target), kVideoTooLarge);
  EXPECT_EQ(file_text(target), first);
  EXPECT_EQ(file_text(elsewhere), "keep");
  // symlink_status looks at the link itself, so a leftover link would be seen even if the file
  // behind it were gone.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(part)));

  EXPECT_EQ(video(connection(peer, "binary"), target), "stored");
  // The new video has 17 bytes and the old one 200012, so writing over the old file without
  // shortening it would show here.
  EXPECT_EQ(file_text(target), mp4_bytes("short"));
  EXPECT_EQ(video(connection(peer, "binary"), target), kVideoBodyBroken);
  EXPECT_EQ(file_text(target), mp4_bytes("short"));
  EXPECT_FALSE(std::filesystem::exists(part));
}

// The process may write no file beyond `bytes` while it lives, and a write past it fails with
// EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
public:
  // The signal is ignored before the limit drops, so no write in between can end the process. The
  // soft limit alone is lowered; the hard one stays, which lets the destructor raise the soft one
  // again without privileges.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  // The limit goes back first, while the signal is still ignored.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

private:
  rlimit saved_{};
  void (*previous_)(int) = SIG_DFL;
};

TEST_F(AiMappingMedia, a_disk_that_takes_no_more_keeps_the_old_video_and_no_part) {
  const auto target = temp.path() / "full.mp4";
  const auto part = temp.path() / "full.part";
  const std::string old = mp4_bytes("old video");
  std::ofstream(target, std::ios::binary) << old;
  ProviderPeer peer(temp.path(), json::Value::array({gen(mp4_bytes(std::string(400000, 'n')))}),
                    {"127.0.0.1:0"});
  std::string outcome;
  {
    // The limit holds for the whole process, so it covers this one call and is lifted before the
    // checks. The new video has 400012 bytes against 100000 allowed, so its write fails partway.
    const FileSizeLimit limit(100000);
    outcome = video(connection(peer, "binary"), target);
  }
  EXPECT_EQ(outcome, kVideoWriteFailed);
  EXPECT_EQ(file_text(target), old);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(part)));
}

// Both saves have the same target and so the same .part name; unless they take turns, their pieces
// could mix in one file.
TEST_F(AiMappingMedia, two_saves_of_one_target_leave_one_whole_file) {
  const auto target = temp.path() / "race.mp4";
  const std::string a = mp4_bytes(std::string(300000, 'a'));
  const std::string b = mp4_bytes(std::string(300000, 'b'));
  // Each body comes in two pieces, 1000 bytes and then the rest, so that both transfers can be
  // under way at once.
  json::Value script = json::Value::array(
      {{{"method", "POST"}, {"path", "/api/gen"}, {"chunks", {a.substr(0, 1000), a.substr(1000)}}},
       {{"method", "POST"},
        {"path", "/api/gen"},
        {"chunks", {b.substr(0, 1000), b.substr(1000)}}}});
  ProviderPeer peer(temp.path(), script, {"127.0.0.1:0"});
  const ProviderProfile profile = connection(peer, "binary");
  auto one = [&]() -> asio::awaitable<Status> {
    co_return co_await run_http_mapping_video(profile, "k", "m", "p", target, download, uploads,
                                              video_targets, settings);
  };
  // The lambda is a temporary, but it lives to the end of the full expression, which includes
  // run(), so its captures stay valid while the coroutine is suspended.
  auto both = run([&]() -> asio::awaitable<std::pair<bool, bool>> {
    auto executor = co_await asio::this_coro::executor;
    // wait_for_all lets both saves finish even if one fails. Each yields an exception pointer and
    // a Status, and counts as good when nothing was thrown and the Status holds a value.
    auto [order, first_error, first, second_error, second] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, one(), asio::deferred),
            asio::co_spawn(executor, one(), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    co_return std::pair<bool, bool>{first.has_value() && !first_error,
                                    second.has_value() && !second_error};
  }());
  EXPECT_TRUE(both.first);
  EXPECT_TRUE(both.second);
  const std::string stored = file_text(target);
  // Which save ends last is not fixed, so either whole body is right and a mix is not. EXPECT_TRUE
  // keeps 300 kB bodies out of a failure message.
  EXPECT_TRUE(stored == a || stored == b);
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "race.part"));
}

} // namespace
} // namespace kavro::ai
