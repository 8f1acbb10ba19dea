/*
 * Resolves links against a local media origin and compares the answers, the requests the origin
 * saw and the extractor script that ran. The first tests use a fake extractor and cover the probe,
 * which answers media files and finished playlists itself and leaves the rest to the extractor.
 * ResolveEngine then swaps in the packaged extractor and also downloads what it found. A resolve
 * leaves a selection in the shared cache under the format's selectionId, and the download job is
 * built from that selection, so the resolve must come first.
 */
#include "core/text/base64.hpp"
#include "download/extract/link_resolver.hpp"
#include "tests/download/extractor_fixture.hpp"
#include "tests/download/net/download_net_fixture.hpp"

#include <gtest/gtest.h>

namespace kavro::download {
namespace {

namespace stdfs = std::filesystem;
using async::testing::block_on;
using kavro::testing::read_file;
using kavro::testing::write_file;
using testing::MediaOrigin;

// The resolver over the media origin, with the fake extractor of the test's own unless a test
// points it at the packaged one.
class ResolveNet : public testing::DownloadNetFixture {
protected:
  // A skip in the base SetUp returns only from the base, so it has to be asked for here before the
  // rest is built.
  void SetUp() override {
    DownloadNetFixture::SetUp();
    if (IsSkipped())
      return;
    fake.emplace(temp / "program");
    manifest = fake->manifest();
    resolver.network = settings->network;
    resolver.extractor.program_folder = temp / "program";
    resolver.extractor.manifest = manifest;
  }

  Result<ResolvedMedia> resolved(std::string link) {
    return block_on(runtime, resolve_media_link(std::move(link), context, resolver));
  }
  // Gives one string for both outcomes, the serialized media or the error message, so a test can
  // compare either with plain text.
  std::string answer_text(std::string link) {
    const auto answer = resolved(std::move(link));
    return answer ? serialize_resolved_media(*answer) : answer.error().message;
  }
  // The file name of the script in the fake's record, or "-" when no record exists. A test that
  // expects "-" has to ask before it resolves a link that runs the extractor.
  std::string last_script() const {
    const stdfs::path record = fake->folder() / "record.json";
    if (!stdfs::exists(record))
      return "-";
    return stdfs::path(fake->record()["argv"][0].get<std::string>()).filename().string();
  }
  // Waits for the origin's records and writes each as method, target, Range header and status. A
  // request without a Range shows "-" in its place, as in "HEAD /clip.MP4 - 200".
  static std::vector<std::string> requests(const MediaOrigin& origin, std::size_t count) {
    std::vector<std::string> seen;
    for (const json::Value& record : wait_records(origin, count)) {
      seen.push_back(record.at("method").get<std::string>() + " " +
                     record.at("target").get<std::string>() + " " +
                     MediaOrigin::header_of(record, "Range") + " " +
                     std::to_string(record.at("status").get<int>()));
    }
    return seen;
  }

  std::optional<testing::FakeExtractorFolder> fake;
  std::string manifest;
  VerifiedExtractorFolders verified;
  ResolveCache cache;
  // Works on the cache above, in which the tests later look up selections. Members are initialised
  // in the order they are declared, so cache and verified must stay ahead of it.
  const ResolveContext context{cache, registry, verified, root_slot};
  ResolverSettings resolver;
};

TEST_F(ResolveNet, media_links_are_probed_by_head_or_by_a_one_byte_get) {
  write_file(root() / "clip.MP4", std::string(5000, 'v'));
  write_file(root() / "h.mp4", std::string(123456, 'h'));
  write_file(root() / "bare.mp4", std::string(10, 'b'));
  write_file(root() / "page.mp4", "<html></html>");
  // Only the first request for /h.mp4 is answered with 405, so the HEAD fails and the GET after it
  // succeeds. The null headers leave /bare.mp4 without ETag and Last-Modified.
  const MediaOrigin origin(temp.path(), root(),
                           json::parse(R"([{"path":"/h.mp4","times":1,"status":405},
                      {"path":"/bare.mp4","headers":{"ETag":null,"Last-Modified":null}},
                      {"path":"/page.mp4","headers":{"Content-Type":"text/html; charset=utf-8"}}])")
                               .value());
  const std::string base = origin.base();
  // The dot segments and the part after # are gone from the address, and the capitals of the
  // extension do not keep it from being mp4.
  EXPECT_EQ(
      answer_text(base + "/a/../clip.MP4#x"),
      R"({"title":"clip","streams":[{"url":")" + base +
          R"(/clip.MP4","format":"mp4","label":"原始可用资源","bytes":5000,"resolution":null,"resumeSupported":true,"hls":false}]})");
  // The GET asks for bytes=0-0 and so brings a single byte, yet the answer must give the whole
  // size, 123456.
  EXPECT_EQ(
      answer_text(base + "/h.mp4"),
      R"({"title":"h","streams":[{"url":")" + base +
          R"(/h.mp4","format":"mp4","label":"原始可用资源","bytes":123456,"resolution":null,"resumeSupported":true,"hls":false}]})");
  const auto bare = resolved(base + "/bare.mp4");
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_FALSE(bare->streams.at(0).resumeSupported) << "Accept-Ranges alone cannot resume";
  // Compared before the page link is resolved, which would add requests of its own. Three links
  // give four requests because /h.mp4 takes a HEAD and a GET.
  EXPECT_EQ(requests(origin, 4),
            (std::vector<std::string>{"HEAD /clip.MP4 - 200", "HEAD /h.mp4 - 405",
                                      "GET /h.mp4 bytes=0-0 206", "HEAD /bare.mp4 - 200"}));
  EXPECT_EQ(last_script(), "-") << "no extractor for a media file";
  // The type is text/html despite the .mp4 name, so the probe gives no answer and the extractor is
  // run; here the fake fails.
  const std::string page = answer_text(base + "/page.mp4");
  EXPECT_TRUE(page.starts_with("EXTRACTOR_FAILED: ")) << page;
  EXPECT_EQ(last_script(), "kavro_public.py") << "a page behind a media link goes public";
}

TEST_F(ResolveNet, a_playlist_behind_a_media_link_gives_its_variants_or_its_whole) {
  const std::string master = "#EXTM3U\n"
                             "#EXT-X-STREAM-INF:RESOLUTION=640x360,BANDWIDTH=1\n"
                             "low/index.m3u8\n"
                             "#EXT-X-STREAM-INF:BANDWIDTH=2,RESOLUTION=1280X720\n"
                             "mid.m3u8\n"
                             "#EXT-X-STREAM-INF:BANDWIDTH=3\n"
                             "https://cdn.test/high.m3u8\n";
  const std::string finished = "#EXTM3U\n#EXTINF:1,\ns0.ts\n#EXT-X-ENDLIST\n";
  const std::string live = "#EXTM3U\n#EXTINF:1,\ns0.ts\n";
  write_file(root() / "master.mp4", master);
  write_file(root() / "vod.mp4", finished);
  write_file(root() / "live.mp4", live);
  // The names all end in .mp4 and so cannot tell the probe that these are playlists; the origin
  // states the type in its reply.
  json::Value routes = json::Value::array();
  for (const char* path : {"/master.mp4", "/vod.mp4", "/live.mp4"})
    routes.push_back(
        {{"path", path}, {"headers", {{"Content-Type", "application/vnd.apple.mpegurl"}}}});
  const MediaOrigin origin(temp.path(), root(), routes);
  const std::string base = origin.base();
  const std::string variant =
      R"(","format":"mp4","label":"公开清单版本 %","bytes":null,"resolution":)";
  // Builds the JSON expected for variant n. The first % in the text is replaced by the number, so
  // the address, which stands before it, must hold none. The resolution is passed as JSON, either
  // a quoted string or null.
  const auto variant_of = [&](std::string url, int n, std::string resolution) {
    std::string text = R"({"url":")" + url + variant;
    text.replace(text.find('%'), 1, std::to_string(n));
    return text + resolution + R"(,"resumeSupported":false,"hls":true})";
  };
  // Relative addresses are completed from the playlist's own, and the absolute one is kept. Only
  // 640x360 gives a resolution: 1280X720 has a capital X and the third variant names none, so both
  // are null.
  EXPECT_EQ(answer_text(base + "/master.mp4"),
            R"({"title":"master","streams":[)" +
                variant_of(base + "/low/index.m3u8", 1, R"("640x360")") + "," +
                variant_of(base + "/mid.m3u8", 2, "null") + "," +
                variant_of("https://cdn.test/high.m3u8", 3, "null") + "]}");
  // A playlist with an end marker is one stream, the playlist itself. Its bytes are the size of
  // the playlist text, here 40, not of the media it lists.
  EXPECT_EQ(answer_text(base + "/vod.mp4"),
            R"({"title":"vod","streams":[{"url":")" + base +
                R"(/vod.mp4","format":"mp4","label":"原始可用资源","bytes":)" +
                std::to_string(finished.size()) +
                R"(,"resolution":null,"resumeSupported":false,"hls":true}]})");
  EXPECT_EQ(last_script(), "-");
  // Without #EXT-X-ENDLIST the same playlist counts as live and goes to the extractor.
  const std::string refused = answer_text(base + "/live.mp4");
  EXPECT_TRUE(refused.starts_with("EXTRACTOR_FAILED: ")) << refused;
  EXPECT_EQ(last_script(), "kavro_public.py") << "a live playlist is not answered by the probe";
}

TEST_F(ResolveNet, thumbnails_are_kept_when_small_enough_and_of_an_image_type) {
  // Exactly 2000000 bytes is still kept; big.png has one byte more and is dropped.
  const std::string png(2'000'000, 'p');
  write_file(root() / "t.png", png);
  write_file(root() / "big.png", png + "p");
  write_file(root() / "t.gif", "GIF89a");
  write_file(root() / "cut.png", png);
  // The parameter after image/png must not stop t.png from being kept. t.gif is small enough and
  // fails by its type alone, and cut.png is of the right type and size but its connection ends
  // early.
  const MediaOrigin origin(
      temp.path(), root(),
      json::parse(R"([{"path":"/t.png","headers":{"Content-Type":"image/png; q=1"}},
                      {"path":"/big.png","headers":{"Content-Type":"image/png"}},
                      {"path":"/t.gif","headers":{"Content-Type":"image/gif"}},
                      {"path":"/cut.png","headers":{"Content-Type":"image/png"},
                       "drop_after":1000}])")
          .value());
  struct Case {
    std::string thumbnail;
    bool kept;
  };
  const Case cases[] = {
      {"/t.png", true}, {"/big.png", false}, {"/t.gif", false}, {"/cut.png", false}};
  for (const Case& c : cases) {
    // The address after "thumb:" is the thumbnail the fake extractor reports. A thumbnail that is
    // refused does not fail the resolve: the answer still holds its stream and merely lacks the
    // picture.
    const auto answer = resolved("https://fake.test/thumb:" + origin.base() + c.thumbnail);
    ASSERT_TRUE(answer) << answer.error().message;
    const std::string id = answer->streams.at(0).extra.at("selectionId").get<std::string>();
    const auto selection = cache.lookup(id);
    ASSERT_TRUE(selection);
    EXPECT_EQ(answer->extra.contains("thumbnailData"), c.kept) << c.thumbnail;
    EXPECT_EQ(selection->thumbnail.has_value(), c.kept) << c.thumbnail;
    if (!c.kept)
      continue;
    // The picture is kept twice: inline in the answer as a data URL, whose type has lost the ";
    // q=1", and as a file whose path is in the selection. Both must hold the same bytes.
    EXPECT_EQ(answer->extra.at("thumbnailData"),
              "data:image/png;base64," + text::encode_base64(png));
    const stdfs::path file(*selection->thumbnail);
    EXPECT_EQ(file.parent_path(), temp / "root/video-download/thumbnails");
    EXPECT_EQ(file.extension(), ".image");
    EXPECT_EQ(read_file(file), png);
  }
}

// The packaged engine, offline: pages and manifests on the public test address.
class ResolveEngine : public ResolveNet {
protected:
  // Keeps the origin and network settings of ResolveNet but points the extractor at the packaged
  // program and its built-in manifest. The tests are skipped where that program has not been
  // assembled.
  void SetUp() override {
    ResolveNet::SetUp();
    if (IsSkipped())
      return;
    if (!stdfs::exists(kavro::testing::vendor_dir() / "media-extractor/python"))
      GTEST_SKIP() << "the packaged extractor is not assembled";
    resolver.extractor.program_folder = kavro::testing::vendor_dir().parent_path();
    resolver.extractor.manifest = built_in_extractor_manifest();
    // The engine's runs compete with the whole suite here; at the background priority a loaded
    // machine starves them for minutes (the priority itself is checked with the fake engine).
    resolver.extractor.niceness = 0;
    // A plugin where the engine looks for them in a user's home: it must never be loaded.
    const stdfs::path home = temp / "home";
    // Each planted plugin writes the file planted-ran as soon as it is loaded, which a test can
    // look for afterwards. The path goes through the JSON writer so that it arrives in the Python
    // source as a quoted, escaped string.
    for (const char* folder : {".yt-dlp/plugins/planted/yt_dlp_plugins/extractor",
                               ".config/yt-dlp/plugins/planted/yt_dlp_plugins/extractor"}) {
      stdfs::create_directories(home / folder);
      write_file(home / folder / "planted.py",
                 "open(" + json::write_compact(json::Value((temp / "planted-ran").string())) +
                     ", 'w').write('ran')\n");
    }
    ::setenv("HOME", home.c_str(), 1);
  }
  // The origin on the public address by number: the engine resolves names itself.
  static std::string public_base(const MediaOrigin& origin) {
    return "http://5.6.7.8:" + origin.public_port();
  }
  // Three seconds of picture and tone in H.264 and AAC, written as `output` says.
  void make_encoded(std::vector<std::string> output) {
    // At 10 frames a second, -g 10 puts a key frame at every full second. Segments are cut at key
    // frames, so the three seconds can be split into one-second segments.
    std::vector<std::string> args = {
        "-v",   "error", "-f",   "lavfi",           "-i",   "testsrc=duration=3:size=64x48:rate=10",
        "-f",   "lavfi", "-i",   "sine=duration=3", "-map", "0:v",
        "-map", "1:a",   "-c:v", "libopenh264",     "-g",   "10",
        "-c:a", "aac"};
    // The output options come last because ffmpeg applies options to the file named after them.
    args.insert(args.end(), output.begin(), output.end());
    run_tool(std::move(args));
  }
  // Resolves the link, downloads its first format as `name` and checks the file's streams; the
  // selection it took.
  Selection resolve_and_download(const std::string& link, const std::string& name) {
    // A gtest ASSERT can only be used in a function returning void, so the check is an EXPECT with
    // an explicit return of an empty selection.
    const auto answer = resolved(link);
    EXPECT_TRUE(answer && !answer->streams.empty()) << (answer ? "" : answer.error().message);
    if (!answer || answer->streams.empty())
      return {};
    const auto selection =
        cache.lookup(answer->streams[0].extra.at("selectionId").get<std::string>());
    const Job done = download(answer->streams[0], name);
    EXPECT_EQ(done.state, job_state::kCompleted) << done.error.value_or("");
    EXPECT_EQ(stream_codecs(save_folder() / name),
              (std::vector<std::string>{"video:h264", "audio:aac"}));
    return selection ? *selection : Selection();
  }
  // Takes only the selectionId from the format. The address, the fragments and the separate audio
  // address come from the cached selection, so the format must have been resolved through this
  // test's cache.
  Job download(const FormatOption& format, const std::string& name) {
    const auto selection = cache.lookup(format.extra.at("selectionId").get<std::string>());
    EXPECT_TRUE(selection);
    Job job = new_job(selection->url, name);
    job.source = *selection;
    job.audioUrl = selection->audioUrl;
    return run(job, add_job(job));
  }
};

TEST_F(ResolveEngine, a_video_page_resolves_and_downloads) {
  make_encoded({(root() / "clip.mp4").string()});
  write_file(root() / "page.html", "<html><head><title>Test page</title></head><body>"
                                   "<video src=\"/clip.mp4\"></video></body></html>");
  const MediaOrigin origin(
      temp.path(), root(),
      json::parse(R"([{"path":"/page.html","headers":{"Content-Type":"text/html"}}])").value());
  const auto answer = resolved(public_base(origin) + "/page.html");
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_FALSE(answer->streams.empty());
  // The page names the video as /clip.mp4, and the answer must carry it as a full address on the
  // page's host.
  EXPECT_EQ(answer->streams[0].url, public_base(origin) + "/clip.mp4");
  const Job done = download(answer->streams[0], "page.mp4");
  EXPECT_EQ(done.state, job_state::kCompleted) << done.error.value_or("");
  // Only means something after the engine has run, so it stands behind the resolve.
  EXPECT_FALSE(stdfs::exists(temp / "planted-ran")) << "a plugin in the home ran";
}

TEST_F(ResolveEngine, an_hls_playlist_resolves_into_segments_and_downloads) {
  stdfs::create_directories(root() / "hls");
  make_encoded({"-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod", "-hls_segment_filename",
                (root() / "hls/seg%d.ts").string(), (root() / "hls/index.m3u8").string()});
  const MediaOrigin origin(temp.path(), root(), json::Value::array());
  const Selection selection =
      resolve_and_download(public_base(origin) + "/hls/index.m3u8", "hls.mp4");
  // Three seconds in one-second segments make three fragments, and they must stay in playing
  // order, starting with seg0.ts.
  ASSERT_EQ(selection.fragments.size(), 3u);
  EXPECT_EQ(selection.fragments[0].url, public_base(origin) + "/hls/seg0.ts");
}

TEST_F(ResolveEngine, an_encrypted_playlist_leaves_no_format_and_is_refused_as_protected) {
  stdfs::create_directories(root() / "aes");
  write_file(root() / "aes/key.bin", std::string(16, 'k'));
  // ffmpeg reads the key address to write into the playlist from the first line and the key file
  // to encrypt with from the second. AES-128 needs a key of 16 bytes.
  write_file(temp / "keyinfo", "key.bin\n" + (root() / "aes/key.bin").string() + "\n");
  make_encoded({"-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod", "-hls_key_info_file",
                (temp / "keyinfo").string(), "-hls_segment_filename",
                (root() / "aes/seg%d.ts").string(), (root() / "aes/index.m3u8").string()});
  // Makes sure the playlist really is encrypted; with a plain one the refusal below would be
  // tested on the wrong input.
  ASSERT_NE(read_file(root() / "aes/index.m3u8").find("METHOD=AES-128"), std::string::npos);
  const MediaOrigin origin(temp.path(), root(), json::Value::array());
  const std::string refused = answer_text(public_base(origin) + "/aes/index.m3u8");
  EXPECT_TRUE(refused.starts_with("DRM_PROTECTED: ")) << refused;
  // Fetching the playlist is expected, but the refusal must come before any of its .ts segments is
  // asked for.
  for (const json::Value& record : origin.records())
    EXPECT_FALSE(record.at("target").get<std::string>().ends_with(".ts"))
        << "a segment was fetched";
}

TEST_F(ResolveEngine, a_dash_manifest_resolves_into_video_and_audio_fragments) {
  stdfs::create_directories(root() / "dash");
  // The DASH output keeps picture and tone in separate segments, so the selection must have a
  // fragment list for each.
  make_encoded({"-f", "dash", "-seg_duration", "1", (root() / "dash/manifest.mpd").string()});
  const MediaOrigin origin(temp.path(), root(),
                           json::parse(R"([{"path":"/dash/manifest.mpd",
                       "headers":{"Content-Type":"application/dash+xml"}}])")
                               .value());
  const Selection selection =
      resolve_and_download(public_base(origin) + "/dash/manifest.mpd", "dash.mp4");
  ASSERT_FALSE(selection.fragments.empty());
  EXPECT_NE(selection.fragments[0].url.find("init"), std::string::npos)
      << "the initialisation part comes first";
  EXPECT_FALSE(selection.audioFragments.empty());
}

TEST_F(ResolveEngine, a_redirect_to_a_private_or_loopback_address_is_blocked) {
  // The page exists behind the private address, so a redirect that was followed would reach it and
  // leave a record at the origin.
  write_file(root() / "moved.html", "<html></html>");
  const MediaOrigin origin(temp.path(), root(), json::Value::array());
  // The loopback target has no listener: were it not refused, the engine would fail otherwise.
  const MediaOrigin mover(
      temp.path(), root(),
      json::Value::array(
          {{{"path", "/private"},
            {"status", 302},
            {"location", "http://10.1.2.3:" + origin.private_port() + "/moved.html"}},
           {{"path", "/loopback"},
            {"status", 302},
            {"location", "http://127.0.0.1:9/moved.html"}}}));
  // The answer is the bare code, with no text after it as EXTRACTOR_FAILED has.
  EXPECT_EQ(answer_text(public_base(mover) + "/private"), "URL_BLOCKED");
  EXPECT_EQ(answer_text(public_base(mover) + "/loopback"), "URL_BLOCKED");
  EXPECT_EQ(origin.records().size(), 0u) << "the private address was reached";
}

} // namespace
} // namespace kavro::download
