/*
 * Sends single task requests through send_task_json to a local peer and checks both what goes over
 * the wire and which text comes back. The two call helpers differ in their attachments: one offers
 * the fixture's upload registry, the other none, as for follow-up requests. Tests cover headers
 * and key order, fixed texts for HTTP statuses, errors reported inside a reply, the reply size
 * limit, and form uploads. Where a request must be refused beforehand, the count of records at the
 * peer shows that nothing arrived.
 */
#include "ai/tasks/task_addresses.hpp"
#include "ai/tasks/task_transport.hpp"
#include "ai/transport/multipart_form.hpp"
#include "ai/transport/upload_registry.hpp"
#include "tests/ai/tasks/net/video_peer_fixture.hpp"
#include "tests/support/temp_folder.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

namespace kavro::ai {
namespace {

namespace asio = boost::asio;
using testing::ProviderPeer;

class AiVideoTaskTransport : public testing::VideoPeerTest {
protected:
  // Returns the reply rewritten as compact JSON, or the error message. The target must be a
  // parseable address, since the parse result is used unchecked.
  std::string call(const VideoAdapter& adapter, std::string target, std::string method = "GET",
                   std::optional<json::Value> body = std::nullopt) {
    return run([](const VideoAdapter& adapter, std::string target, std::string method,
                  std::optional<json::Value> body, UploadRegistry& uploads,
                  const TransportSettings& settings) -> asio::awaitable<std::string> {
      auto url = url::Url::parse(target);
      auto reply = co_await send_task_json(adapter, *url, method, body,
                                           TaskAttachments::files(uploads), settings);
      co_return reply ? json::write_compact(*reply) : reply.error().message;
    }(adapter, std::move(target), std::move(method), std::move(body), uploads, settings));
  }
  // Sends a GET without attachments, so an adapter whose mapping names file fields can still be
  // used for status requests.
  std::string call_without_files(const VideoAdapter& adapter, std::string target) {
    return run([](const VideoAdapter& adapter, std::string target,
                  const TransportSettings& settings) -> asio::awaitable<std::string> {
      // The temporary from the parse lives until the whole co_await expression ends, so the
      // address stays valid while the request is running.
      auto reply = co_await send_task_json(adapter, *url::Url::parse(target), "GET", std::nullopt,
                                           TaskAttachments::none(), settings);
      co_return reply ? json::write_compact(*reply) : reply.error().message;
    }(adapter, std::move(target), settings));
  }

  // The files this test's submits may attach.
  UploadRegistry uploads{system_clock(), shell::built_in_path_policy()};
};

TEST_F(AiVideoTaskTransport, submit_goes_out_keyed_and_sorted) {
  ProviderPeer peer(temp.path(),
                    json::Value::array({route("POST", "/api/v1/services/x", R"({"output":1})")}),
                    {"127.0.0.1:0"});
  const VideoAdapter wan = peer_adapter(peer, "wan-video");
  // The keys are deliberately out of order at both levels: z before a, and y before b inside a.
  // The body recorded below has both levels sorted.
  json::Value body = {{"z", 1}, {"a", {{"y", true}, {"b", "x"}}}};
  EXPECT_EQ(call(wan, origin(peer) + "/api/v1/services/x", "POST", body), R"({"output":1})");
  const auto records = peer.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["method"], "POST");
  EXPECT_EQ(records[0]["target"], "/api/v1/services/x");
  EXPECT_EQ(header_of(records[0], "Authorization"), "Bearer sk-peer-key");
  // This header comes with the wan-video adapter; the test passes no headers of its own.
  EXPECT_EQ(header_of(records[0], "X-DashScope-Async"), "enable");
  EXPECT_EQ(header_of(records[0], "Content-Type"), "application/json");
  EXPECT_EQ(ProviderPeer::body_of(records[0]), R"({"a":{"b":"x","y":true},"z":1})");
}

TEST_F(AiVideoTaskTransport, statuses_become_fixed_texts_without_reading_the_body) {
  const std::pair<int, std::string> cases[] = {
      {400, "视频请求参数不兼容或任务生成失败"},
      {422, "视频请求参数不兼容或任务生成失败"},
      {401, "视频 API Key 无效或无权限"},
      {403, "视频 API Key 无效或无权限"},
      {402, "视频服务余额、配额或调用频率受限"},
      {429, "视频服务余额、配额或调用频率受限"},
      {404, "视频模型或任务不存在"},
      {300, "视频服务请求失败（HTTP 300）；供应商响应已隐藏，避免泄露凭据"},
      {503, "视频服务请求失败（HTTP 503）；供应商响应已隐藏，避免泄露凭据"},
      {204, std::string(kInvalidJson.text())},
  };
  // Each status gets its own address, such as /api/s400, so a case cannot consume another one's
  // answer.
  json::Value script = json::Value::array();
  // The error replies contain the key on purpose. Exact comparison with the fixed texts proves
  // that nothing of the body reaches the message. The 204 reply is empty: its status passes, and
  // it then fails as invalid JSON.
  for (const auto& [status, text] : cases)
    script.push_back(route("GET", "/api/s" + std::to_string(status),
                           status == 204 ? "" : R"({"error":"sk-peer-key leaked"})", status));
  ProviderPeer peer(temp.path(), script, {"127.0.0.1:0"});
  const VideoAdapter ark = peer_adapter(peer, "ark-video");
  for (const auto& [status, text] : cases)
    EXPECT_EQ(call(ark, origin(peer) + "/api/s" + std::to_string(status)), text) << status;
}

TEST_F(AiVideoTaskTransport, error_pointer_refuses_reported_errors) {
  // A missing value, null, false and the empty string mean no error. Everything else listed counts
  // as a reported one, including 0, {} and [], so this is not the usual truthiness test.
  const std::pair<std::string, bool> replies[] = {
      {R"({"ok":1})", true},    {R"({"err":null})", true}, {R"({"err":false})", true},
      {R"({"err":""})", true},  {R"({"err":0})", false},   {R"({"err":{}})", false},
      {R"({"err":[]})", false}, {R"({"err":"x"})", false}, {R"({"err":true})", false},
  };
  json::Value script = json::Value::array();
  // All nine replies share one address, so they are consumed in table order and the loop below
  // must run in the same order.
  for (const auto& [reply, accepted] : replies)
    script.push_back(route("GET", "/api/status", reply));
  ProviderPeer peer(temp.path(), script, {"127.0.0.1:0"});
  const VideoAdapter generic =
      peer_adapter(peer, "generic-video", peer_task_mapping(R"(,"errorPointer":"/err")"));
  // An accepted reply comes back whole, not just the part the pointer names.
  for (const auto& [reply, accepted] : replies)
    EXPECT_EQ(call(generic, origin(peer) + "/api/status"),
              accepted ? json::write_compact(json::Value::parse(reply))
                       : std::string(kTaskUpstreamError))
        << reply;
}

TEST_F(AiVideoTaskTransport, reply_limit_and_refusals_before_sending) {
  // The JSON around the padding takes eight bytes, six for {"p":" and two for "}, so /api/exact is
  // exactly at the limit. The extra x makes /api/over one byte larger.
  const std::string padding(kTaskReplyLimit - 8, 'p');
  ProviderPeer peer(temp.path(),
                    json::Value::array({
                        route("GET", "/api/exact", R"({"p":")" + padding + R"("})"),
                        route("GET", "/api/over", R"({"p":")" + padding + R"(x"})"),
                        route("GET", "/api/page", "<!DOCTYPE html><p>"),
                    }),
                    {"127.0.0.1:0", "127.0.0.1:0"});
  const VideoAdapter ark = peer_adapter(peer, "ark-video");
  EXPECT_EQ(call(ark, origin(peer) + "/api/exact").size(), kTaskReplyLimit);
  EXPECT_EQ(call(ark, origin(peer) + "/api/over"), kProviderResponseTooLarge);
  EXPECT_EQ(call(ark, origin(peer) + "/api/page"), kHtmlResponse.text());
  // Another origin, the peer's second listener, never sees the key.
  EXPECT_EQ(call(ark, origin(peer, 1) + "/api/exact"), kForeignTaskOrigin);
  // A query string is refused with the same text as another origin, even though host, port and
  // path match.
  EXPECT_EQ(call(ark, origin(peer) + "/api/exact?x=1"), kForeignTaskOrigin);
  // Upload files that were never chosen: the form cannot be built and nothing is sent.
  GenericVideoConfig with_files = peer_task_mapping();
  // The field refers to the placeholder FILE_1, but the adapter's settings hold no token for it.
  with_files.file_fields = {{"image", "FILE_1"}};
  EXPECT_EQ(call(peer_adapter(peer, "generic-video", with_files), origin(peer) + "/api/exact"),
            kUploadNotChosen);
  // Exact, over and page reached the peer. The other origin, the query and the missing upload did
  // not.
  EXPECT_EQ(peer.records().size(), 3u);
}

TEST_F(AiVideoTaskTransport, a_submit_with_upload_files_goes_out_as_one_chunked_form) {
  ProviderPeer peer(temp.path(),
                    json::Value::array({route("POST", "/api/tasks", R"({"id":"f1"})"),
                                        route("GET", "/api/tasks/f1", R"({"status":"queued"})")}),
                    {"127.0.0.1:0"});
  // The space in the name matters: the form must carry it as an underscore, which is checked
  // below.
  const std::filesystem::path file = temp.path() / "first frame.png";
  kavro::testing::write_file(file, "\x89PNG-frame");
  auto tokens = authorize_upload_files({file.string()}, uploads);
  ASSERT_TRUE(tokens.has_value()) << tokens.error().message;
  // The mapping sets a JSON content type that would hide the form's boundary if it won, so this
  // checks that the multipart type takes precedence.
  GenericVideoConfig with_files =
      peer_task_mapping(R"(,"headers":{"Content-Type":"application/json"})");
  with_files.file_fields = {{"image", "FILE_1"}};
  VideoAdapter adapter = peer_adapter(peer, "generic-video", with_files);
  // Links the placeholder to the chosen file: the image field names FILE_1, and FILE_1 names the
  // token. It is added after peer_adapter, which sets the settings itself, and leaves the local
  // permission in place.
  adapter.settings["uploadTokens"] = {{"FILE_1", tokens->front().token}};
  EXPECT_EQ(call(adapter, origin(peer) + "/api/tasks", "POST", json::Value{{"prompt", "猫"}}),
            R"({"id":"f1"})");
  // Follow-up requests never carry the files.
  EXPECT_EQ(call_without_files(adapter, origin(peer) + "/api/tasks/f1"), R"({"status":"queued"})");

  const auto records = peer.records();
  ASSERT_EQ(records.size(), 2u);
  const std::string type = header_of(records[0], "Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  // The mapping's type must not be appended to the multipart type either.
  EXPECT_EQ(type.find("application/json"), std::string::npos) << type;
  // The form is streamed in chunks instead of being sent with a length known beforehand.
  EXPECT_TRUE(records[0]["chunked"].get<bool>());
  EXPECT_EQ(header_of(records[0], "Authorization"), "Bearer sk-peer-key");
  const std::string form = ProviderPeer::body_of(records[0]);
  // The prompt from the JSON body becomes a form part of its own, with its UTF-8 text unchanged.
  EXPECT_NE(form.find("name=\"prompt\"\r\n\r\n猫\r\n"), std::string::npos) << form;
  EXPECT_NE(form.find("name=\"image\"; filename=\"first_frame.png\""), std::string::npos) << form;
  EXPECT_NE(form.find("\x89PNG-frame"), std::string::npos);
  // Without files the mapping's JSON type applies again, and the GET has no body.
  EXPECT_EQ(header_of(records[1], "Content-Type"), "application/json");
  EXPECT_EQ(ProviderPeer::body_of(records[1]), "");
}

TEST_F(AiVideoTaskTransport, no_response_head_warns_against_paying_twice) {
  std::uint16_t closed_port = 0;
  {
    // Port 0 lets the system pick a free port. The acceptor closes at the end of the block, so
    // nobody listens there and the later connection fails.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = acceptor.local_endpoint().port();
  }
  auto adapter = build_video_adapter("http://127.0.0.1:" + std::to_string(closed_port), "k", "m",
                                     "ark-video", std::nullopt);
  const VideoAdapter ark = apply_adapter_settings(std::move(*adapter), {{"allowLocalAi", true}});
  // The POST gets no response head, so the outcome is reported as unconfirmed and not as a plain
  // failure.
  EXPECT_EQ(call(ark, "http://127.0.0.1:" + std::to_string(closed_port) + "/tasks", "POST",
                 json::Value::object()),
            kTaskRequestUnconfirmed);
  // The transport's policy: loopback needs the permission.
  const VideoAdapter refused = apply_adapter_settings(ark, json::Value::object());
  // Applying an empty object takes back the permission granted above, so settings replace the
  // earlier ones and are not merged. The same address is now blocked.
  EXPECT_EQ(call(refused, "http://127.0.0.1:" + std::to_string(closed_port) + "/tasks"),
            kAddressBlocked.text());
}

} // namespace
} // namespace kavro::ai
