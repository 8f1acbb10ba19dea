/*
 * Calls ai_generate_image against loopback peers and checks three things: the request each adapter
 * sent, the reply or error that came back, and what was stored. A peer gives its scripted answers
 * for one path in the order listed, so the order of calls in a test must match the order of its
 * routes. Recorded requests show which calls reached a provider and which were stopped earlier. A
 * success adds one file and one revision to the scene; the failures are checked to add neither.
 * Most tests end by searching files and log for the connection's key.
 */
#include "ai/media/detail/async_image_task.hpp"
#include "ai/media/detail/cloudflare_image.hpp"
#include "ai/media/detail/mapped_image.hpp"
#include "ai/media/detail/native_image.hpp"
#include "ai/media/detail/openai_image.hpp"
#include "ai/media/image_generation.hpp"
#include "ai/transport/client.hpp"
#include "ai/transport/image_protocol.hpp"
#include "tests/ai/media/loopback/generation_fixture.hpp"

#include <gtest/gtest.h>

namespace kavro::ai {
namespace {

namespace stdfs = std::filesystem;

using testing::jpeg_bytes;
using testing::kCanaryKey;
using testing::png_bytes;

class AiImageGeneration : public testing::GenerationFixture {
protected:
  AiImageGeneration() { register_commands(); }

  // A text part comes before the picture, so an adapter that reads only the first part would find
  // no image. Base64 text needs no JSON escaping and can be joined in directly.
  static std::string gemini_inline(std::string_view bytes) {
    return R"({"candidates":[{"content":{"parts":[{"text":"here"},{"inlineData":)"
           R"({"mimeType":"image/png","data":")" +
           text::encode_base64(bytes) + R"("}}]}}]})";
  }
};

TEST_F(AiImageGeneration, a_new_image_becomes_the_scenes_newest_revision_and_enters_the_library) {
  testing::ProviderPeer peer(
      temp.path(),
      json::Value::array({route("POST", "/api/images/generations", b64_json_reply(png_bytes()))}),
      {"127.0.0.1:0"});
  // The trailing slashes must collapse, because the peer knows only "/api/images/generations". The
  // metadata sets the size for 9:16, which shows up as "1088x1920" in the request body below.
  ProviderProfile connection = stored_connection(
      peer, "openai-compatible", {"image"}, {{"imageSizes", {{"9:16", "1088x1920"}}}}, "/api///");
  // Moves the clock after the project was saved, so a time ending in 08:00:05 can only come from
  // the command.
  clock.advance(std::chrono::seconds(5));
  const std::string visual = made.scenes[0].visual;

  const shell::Reply first = call("ai_generate_image", image_args(connection, "a red fox"));
  const AssetRevision revision = revision_of(first);
  // The reply is compared as text with the revision written out again, so key order and spacing
  // count as well as the values.
  std::string expected;
  write_asset_revision_compact(revision, expected);
  EXPECT_EQ(first.json, expected);
  EXPECT_EQ(revision.aspect_ratio, "9:16");
  EXPECT_EQ(revision.source_text, "a red fox");
  EXPECT_EQ(revision.created_at, "2026-12-15T08:00:05+00:00");
  const stdfs::path file = revision.path.text();
  EXPECT_EQ(file.parent_path(), folder_of(made.id) / "assets/images");
  EXPECT_TRUE(file.filename().string().starts_with(scene_id() + "-"));
  EXPECT_EQ(file.extension(), ".png");
  EXPECT_EQ(kavro::testing::read_file(file), png_bytes());

  const AiProject after = stored();
  const AiScene& scene = after.scenes[0];
  EXPECT_EQ(scene.image_path, revision.path);
  EXPECT_EQ(scene.image_revision_id, revision.id);
  EXPECT_EQ(scene.image_aspect_ratio, "9:16");
  // The prompt "a red fox" differs from the scene's visual, and that marks the image as stale.
  EXPECT_TRUE(scene.image_stale);
  EXPECT_EQ(scene.image_revisions, std::vector<AssetRevision>{revision});
  // The fixture saved a final video path; a new image makes that video out of date, so the path is
  // cleared.
  EXPECT_FALSE(after.final_video_path);
  EXPECT_EQ(after.updated_at, "2026-12-15T08:00:05+00:00");
  // The save that records the image hands it to the library.
  EXPECT_EQ(imports->files(), std::vector<std::string>{revision.path.text() + " @" + made.id});

  const auto records = peer.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["target"], "/api/images/generations");
  EXPECT_EQ(header_of(records[0], "Authorization"), "Bearer " + std::string(kCanaryKey));
  // The members in ascending byte order of their keys, whatever order they were added in.
  EXPECT_EQ(testing::ProviderPeer::body_of(records[0]),
            R"({"model":"gpt-image-2","n":1,"prompt":"a red fox\n\nComposition requirement: )"
            R"(portrait vertical 9:16 composition; compose natively for vertical framing, keep )"
            R"(the main subject and important text inside the central safe area.",)"
            R"("size":"1088x1920"})");

  // The prompt equal to the scene's visual is not stale; a JPEG is stored as ".jpg" beside the
  // first image, which stays.
  testing::ProviderPeer second(
      temp.path(),
      json::Value::array({route("POST", "/api/images/generations", b64_json_reply(jpeg_bytes()))}),
      {"127.0.0.1:0"});
  // Storing the profile again under its old id points the same connection at the second peer,
  // without the extra slashes this time.
  connection.base_url = "http://127.0.0.1:" + second.port() + "/api";
  store(connection);
  const AssetRevision newer =
      revision_of(call("ai_generate_image", image_args(connection, visual)));
  EXPECT_EQ(stdfs::path(newer.path.text()).extension(), ".jpg");
  const AiProject later = stored();
  const AiScene& again = later.scenes[0];
  EXPECT_FALSE(again.image_stale);
  EXPECT_EQ(again.image_path, newer.path);
  // Revisions are kept oldest first: the new one is appended and image_path moves on to it.
  EXPECT_EQ(again.image_revisions, (std::vector<AssetRevision>{revision, newer}));
  EXPECT_EQ(files_in("assets/images").size(), 2u);
  expect_no_canary({first.json});
}

TEST_F(AiImageGeneration, inputs_and_the_connection_are_checked_before_any_request) {
  // The peer has no routes but still records requests, so the empty record list at the end proves
  // that every case stopped before the network.
  testing::ProviderPeer peer(temp.path(), json::Value::array(), {"127.0.0.1:0"});
  const ProviderProfile image = stored_connection(peer, "openai-compatible", {"image"});
  const ProviderProfile text_only = stored_connection(peer, "openai-compatible", {"text"});
  const std::string exact(kMaxImagePromptBytes, 'x');

  struct Case {
    json::Value args;
    std::string expected;
  };
  // Starts from valid arguments and overwrites one key, so each case has a single reason to fail.
  const auto with = [&](const ProviderProfile& connection, std::string key, std::string value) {
    json::Value args = image_args(connection);
    args[key] = std::move(value);
    return args;
  };
  // The first prompt is one byte over the limit, and the second is blank even though it includes a
  // full-width space. The malformed job and project ids fail the input check; the unknown scene
  // and connection are well-formed UUIDs, so they pass it and fail at lookup with messages of
  // their own.
  const Case cases[] = {
      {with(image, "prompt", exact + "x"), std::string(kImageTaskInputInvalid)},
      {with(image, "prompt", " \n\t　"), std::string(kImageTaskInputInvalid)},
      {with(image, "jobId", "job-1"), std::string(kImageTaskInputInvalid)},
      {with(image, "projectId", "../elsewhere"), std::string(kImageTaskInputInvalid)},
      {with(image, "sceneId", Uuid::new_v4().to_string()), "作品中找不到目标镜头"},
      {with(image, "providerId", Uuid::new_v4().to_string()), "请配置并启用当前 AI 模型"},
      {image_args(text_only), std::string(kImageProtocolNotDeclared)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of(call("ai_generate_image", c.args)), c.expected) << c.args.dump();

  // A ratio without a composition hint fails before the provider is asked; an 8000-byte prompt
  // passes the input check and reaches it.
  // The store refuses to save such a project, so the document is changed on disk.
  std::string document_text = document();
  const auto ratio_at = document_text.find("\"9:16\"");
  // Must stop the test here, since replace would throw on npos.
  ASSERT_NE(ratio_at, std::string::npos);
  // The search text is six characters with its quotes, so six are replaced although the new value
  // has five.
  document_text.replace(ratio_at, 6, "\"4:3\"");
  kavro::testing::write_file(document_of(made.id), document_text);
  // The answer is the ratio error and not the input error, which shows that a prompt of exactly
  // kMaxImagePromptBytes was accepted.
  EXPECT_EQ(error_of(call("ai_generate_image", with(image, "prompt", exact))), "不支持的视频比例");
  EXPECT_TRUE(peer.records().empty());
  EXPECT_TRUE(files_in("assets/images").empty());
}

TEST_F(AiImageGeneration, each_native_adapter_speaks_its_own_dialect) {
  const std::string picture = png_bytes(40);
  const std::string data = text::encode_base64(picture);
  // The last two routes share a path: the first serves the successful call and the second the
  // refused one. The refusal carries an image too, so `success` decides and not the presence of
  // data.
  testing::ProviderPeer peer(
      temp.path(),
      json::Value::array(
          {route("POST", "/api/v1beta/interactions",
                 json::write_compact(json::Value{{"output_image", {{"data", data}}}})),
           route("POST", "/api/v1beta/models/my-gemini:generateContent", gemini_inline(picture)),
           route("POST", "/api/images/generations", b64_json_reply(picture)),
           route(
               "POST", "/api/@cf/black-forest-labs/flux-2-klein-4b",
               json::write_compact(json::Value{{"success", true}, {"result", {{"image", data}}}})),
           route("POST", "/api/@cf/black-forest-labs/flux-2-klein-4b",
                 R"({"success":false,"result":{"image":")" + data + R"("}})")}),
      {"127.0.0.1:0"});
  // The protocol is the same for all three connections, but the model name picks the path: this
  // one goes to "interactions", while "my-gemini" becomes part of a generateContent path.
  ProviderProfile catalog = stored_connection(peer, "gemini", {"image"});
  catalog.image_model = "gemini-2.5-flash-image";
  store(catalog);
  ProviderProfile gemini = stored_connection(peer, "gemini", {"image"});
  gemini.image_model = "my-gemini";
  store(gemini);
  ProviderProfile bad_gemini = stored_connection(peer, "gemini", {"image"});
  // The slash makes this an invalid model id, which is refused before it can become part of a
  // request path.
  bad_gemini.image_model = "models/x";
  store(bad_gemini);
  // Keeps the fixture's default model and is served on the same path and with the same reply shape
  // as the OpenAI adapter.
  const ProviderProfile ark = stored_connection(peer, "ark", {"image"});
  ProviderProfile cloudflare = stored_connection(peer, "cloudflare-image", {"image"});
  cloudflare.image_model = std::string(kCloudflareImageModel);
  store(cloudflare);

  EXPECT_TRUE(call("ai_generate_image", image_args(catalog)).ok);
  EXPECT_TRUE(call("ai_generate_image", image_args(gemini)).ok);
  EXPECT_EQ(error_of(call("ai_generate_image", image_args(bad_gemini))), kGeminiModelIdInvalid);
  EXPECT_TRUE(call("ai_generate_image", image_args(ark)).ok);
  EXPECT_TRUE(call("ai_generate_image", image_args(cloudflare)).ok);
  EXPECT_EQ(error_of(call("ai_generate_image", image_args(cloudflare))), kCloudflareImageRefused);

  const auto records = peer.records();
  // Six calls but five requests, since the invalid Gemini model id sent none. The later indexes
  // depend on this.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0]["target"], "/api/v1beta/interactions");
  EXPECT_EQ(header_of(records[0], "x-goog-api-key"), kCanaryKey);
  EXPECT_EQ(records[1]["target"], "/api/v1beta/models/my-gemini:generateContent");
  EXPECT_EQ(header_of(records[1], "x-goog-api-key"), kCanaryKey);
  // An absent header reads as an empty string, so this shows that the key travels in
  // x-goog-api-key alone.
  EXPECT_EQ(header_of(records[1], "Authorization"), "");
  EXPECT_EQ(records[2]["target"], "/api/images/generations");
  EXPECT_EQ(header_of(records[2], "Authorization"), "Bearer " + std::string(kCanaryKey));
  EXPECT_TRUE(header_of(records[3], "Content-Type").starts_with("multipart/form-data; boundary="));
  EXPECT_NE(testing::ProviderPeer::body_of(records[3]).find("name=\"prompt\""), std::string::npos);
  // Six calls less the invalid model id and the refused Cloudflare reply.
  EXPECT_EQ(stored().scenes[0].image_revisions.size(), 4u);
  expect_no_canary();
}

TEST_F(AiImageGeneration, a_refused_request_quotes_the_reply_with_the_key_redacted) {
  // The key sits near the start, inside the part of the reply that gets quoted, and the padding
  // makes the reply long enough to be cut.
  const std::string echo = "{\"error\":\"bad key " + std::string(kCanaryKey) + "\"," +
                           "\"pad\":\"" + std::string(600, 'z') + "\"}";
  testing::ProviderPeer peer(
      temp.path(),
      json::Value::array(
          {route("POST", "/api/images/generations", echo, 401),
           route("POST", "/api/@cf/black-forest-labs/flux-2-klein-4b", echo, 401),
           route("POST", "/api/images/generations", R"({"data":[]})"),
           route("POST", "/api/images/generations", "not json"),
           route("POST", "/api/images/generations", b64_json_reply("GIF89a...")),
           route("POST", "/api/images/generations", b64_json_reply("")),
           route("POST", "/api/images/generations", R"({"data":[{"b64_json":"iVBORw0KGgo"}]})")}),
      {"127.0.0.1:0"});
  const ProviderProfile openai = stored_connection(peer, "openai-compatible", {"image"});
  ProviderProfile cloudflare = stored_connection(peer, "cloudflare-image", {"image"});
  cloudflare.image_model = std::string(kCloudflareImageModel);
  store(cloudflare);

  const std::string refused = error_of(call("ai_generate_image", image_args(openai)));
  // Left without its closing quote and brace because only the first 400 characters are compared:
  // 37 up to the padding, then 363 of "z". This also fixes the order of the steps. Cutting first
  // would leave 357 of "z" after the 16-character key, and redacting then would give 394
  // characters.
  const std::string excerpt =
      "{\"error\":\"bad key [REDACTED]\",\"pad\":\"" + std::string(600, 'z');
  EXPECT_EQ(refused, "图片服务 HTTP 401：" + excerpt.substr(0, 400));
  // The Cloudflare adapter reports the status alone, without quoting the same reply.
  EXPECT_EQ(error_of(call("ai_generate_image", image_args(cloudflare))), "图片服务 HTTP 401");
  // From here each call takes the next scripted reply: an empty data list, text that is not JSON,
  // a GIF, zero bytes, and eleven base64 characters without the padding to a multiple of four.
  // Each has its own error, so a changed order of routes or calls shows up at once.
  EXPECT_EQ(error_of(call("ai_generate_image", image_args(openai))), kOpenAiImageNoB64);
  EXPECT_EQ(error_of(call("ai_generate_image", image_args(openai))), kOpenAiImageNotJson);
  EXPECT_EQ(error_of(call("ai_generate_image", image_args(openai))), kGeneratedImageNotPicture);
  EXPECT_EQ(error_of(call("ai_generate_image", image_args(openai))), kGeneratedImageSize);
  EXPECT_EQ(error_of(call("ai_generate_image", image_args(openai))), kImageBase64Invalid);
  // None of the seven failures may leave a file behind or add a revision.
  EXPECT_TRUE(files_in("assets/images").empty());
  EXPECT_TRUE(stored().scenes[0].image_revisions.empty());
  expect_no_canary({refused});
}

TEST_F(AiImageGeneration, the_image_limit_is_26_mebibytes_when_the_producer_has_none) {
  // The peer extends the short PNG start to `size` bytes in total, so the test does not have to
  // encode a huge body itself.
  const auto generated = [](std::uint64_t size) {
    return json::Value{{"method", "POST"},
                       {"path", "/api/gen"},
                       {"body_base64", text::encode_base64(png_bytes(8))},
                       {"generate", size}};
  };
  testing::ProviderPeer peer(
      temp.path(), json::Value::array({generated(kMaxImageBytes), generated(kMaxImageBytes + 1)}),
      {"127.0.0.1:0"});
  // With "binary" the response body is the image itself. The endpoint is joined to the
  // connection's "/api", which gives the "/api/gen" the peer serves.
  const json::Value mapping = {{"method", "POST"},
                               {"endpoint", "/gen"},
                               {"auth", "bearer"},
                               {"responseType", "binary"},
                               {"body", {{"p", "${PROMPT}"}, {"m", "${MODEL}"}}}};
  const ProviderProfile custom =
      stored_connection(peer, "CUSTOM_HTTP_JSON", {"image"}, {{"genericHttp", mapping}});
  const AssetRevision whole = revision_of(call("ai_generate_image", image_args(custom)));
  // Exactly kMaxImageBytes is accepted and stored whole; one byte more is refused on the next call
  // and leaves no second file.
  EXPECT_EQ(stdfs::file_size(whole.path.text()), kMaxImageBytes);
  EXPECT_EQ(error_of(call("ai_generate_image", image_args(custom))), kGeneratedImageSize);
  EXPECT_EQ(files_in("assets/images").size(), 1u);
}

TEST_F(AiImageGeneration, a_mapped_result_link_is_fetched_without_the_key_and_only_over_https) {
  const std::string picture = png_bytes(50);
  // Same host as the provider but another port, and therefore another origin.
  testing::ProviderPeer other(
      temp.path(), json::Value::array({binary_route("GET", "/img.png", picture)}), {"127.0.0.1:0"});
  const std::string other_link = "http://127.0.0.1:" + other.port() + "/img.png";
  json::Value own_link =
      route("POST", "/api/generate", R"({"output":{"url":"http://{self}/f.png"}})");
  // The port is assigned when the peer starts listening, so the body cannot name it here; the peer
  // fills in {self} when it answers.
  own_link["expand_self"] = true;
  testing::ProviderPeer provider(
      temp.path(),
      json::Value::array(
          {own_link, binary_route("GET", "/f.png", picture),
           route("POST", "/api/generate",
                 json::write_compact(json::Value{{"output", {{"url", other_link}}}})),
           route("POST", "/api/generate",
                 json::write_compact(json::Value{{"image", text::encode_base64(picture)}})),
           binary_route("POST", "/api/generate", "GIF89a-not-a-picture")}),
      {"127.0.0.1:0"});
  // The field members name the keys the request body will use, and `pointer` says where in a JSON
  // reply the link or the base64 text is found.
  const auto mapping = [](std::string response_type, std::string pointer) {
    return json::Value{{"endpoint", "/generate"},
                       {"auth", "x-api-key"},
                       {"promptField", "prompt"},
                       {"modelField", "model"},
                       {"widthField", "width"},
                       {"heightField", "height"},
                       {"responseType", std::move(response_type)},
                       {"resultPointer", std::move(pointer)}};
  };
  const ProviderProfile by_link = stored_connection(
      provider, "generic-image", {"image"}, {{"genericImage", mapping("url", "/output/url")}});
  const ProviderProfile by_base64 = stored_connection(
      provider, "generic-image", {"image"}, {{"genericImage", mapping("base64", "/image")}});
  // With "binary" the body is checked as the picture, so the GIF text is refused whatever the
  // pointer says.
  const ProviderProfile by_body = stored_connection(
      provider, "generic-image", {"image"}, {{"genericImage", mapping("binary", "/image")}});
  // Without a genericImage mapping the call fails before a request is made, so it needs no route.
  const ProviderProfile unmapped = stored_connection(provider, "generic-image", {"image"});

  // Plain HTTP back to the connection's own loopback origin; to any other origin it is refused
  // before anything is fetched.
  const AssetRevision linked = revision_of(call("ai_generate_image", image_args(by_link)));
  EXPECT_EQ(kavro::testing::read_file(linked.path.text()), picture);
  EXPECT_EQ(error_of(call("ai_generate_image", image_args(by_link))),
            "视频 URL 必须是 HTTPS，且不能内嵌凭据（本机测试允许回环 HTTP）");
  EXPECT_TRUE(other.records().empty());
  EXPECT_TRUE(call("ai_generate_image", image_args(by_base64)).ok);
  EXPECT_EQ(error_of(call("ai_generate_image", image_args(by_body))), kMappedImageNotPicture);
  EXPECT_EQ(error_of(call("ai_generate_image", image_args(unmapped))), kImageMappingMissing);

  const auto records = provider.records();
  // Four posts and one fetch of "/f.png". The refused link still cost its post, and the unmapped
  // connection adds nothing.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(header_of(records[0], "x-api-key"), kCanaryKey);
  const auto body = json::parse(testing::ProviderPeer::body_of(records[0])).value();
  // modelField "model" makes the connection's image model appear under that key.
  EXPECT_EQ(body["model"], "gpt-image-2");
  EXPECT_EQ(records[1]["target"], "/f.png");
  // The link leads back to the provider's own origin, yet the fetch carries neither form of the
  // key.
  EXPECT_EQ(header_of(records[1], "x-api-key"), "");
  EXPECT_EQ(header_of(records[1], "Authorization"), "");
  // Only the fetched link and the base64 reply produced an image.
  EXPECT_EQ(stored().scenes[0].image_revisions.size(), 2u);
  expect_no_canary();
}

} // namespace
} // namespace kavro::ai
