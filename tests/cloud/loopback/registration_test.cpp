// Registering with the fake cloud over TLS: the request, the saved configuration, the refusals.
#include "cloud/detail/registration.hpp"
#include "cloud/server_url.hpp"
#include "core/fs/file_reading.hpp"
#include "tests/cloud/loopback/cloud_fixture.hpp"
#include "tests/core/async/support.hpp"

namespace kavro::cloud {
namespace {

using async::testing::block_on;

// Runs register_host against the fixture's fake cloud and checks both ends of it: the request the
// server recorded and the configuration file left on disk. SetUp lays out the sealing inputs,
// options() joins them with the fixture's client settings, and run_registration blocks on the
// coroutine so that a case reads as straight-line code. A reply other than the default is scripted
// on routes_ before the call that is to receive it. The fake's own origin is passed as the own
// server, because an address of another server is refused before a request goes out.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

class RegistrationTest : public testing::CloudFixture {
protected:
  void SetUp() override {
    kavro::testing::write_file(temp_ / "machine-id", "machine\n");
    // Sealing and opening must use the same folders and machine id, so both go through this one
    // protection_; a credential sealed by register_host could not be opened by the test with other
    // ones.
    protection_.user_key_folder = temp_ / "keys/user";
    protection_.machine_key_folder = temp_ / "keys/machine";
    protection_.machine_id_path = temp_ / "machine-id";
  }
  // Gives a fresh value on each call, so a case may change its copy without touching the others.
  // The configuration path is spelled again in saved_bytes() and the two must stay the same.
  RegistrationOptions options() {
    RegistrationOptions out;
    out.client = client_settings();
    out.config_path = temp_ / "root/config/host-config.json";
    out.protection = protection_;
    out.own_server = origin();
    return out;
  }
  Result<HostConfig> run_registration(std::string server, std::string token, std::string name) {
    return block_on(runtime_,
                    register_host(std::move(server), std::move(token), std::move(name), options()));
  }
  Result<std::string> saved_bytes() {
    return fs::read_whole_file(temp_ / "root/config/host-config.json");
  }

  platform::ProtectOptions protection_;
};

TEST_F(RegistrationTest, registers_with_the_exact_body_and_saves_a_sealed_configuration) {
  // The address carries a page path and a query and the name has blanks around it. Neither
  // survives: the target below is the bare register route and the body holds the trimmed name.
  auto config =
      run_registration(origin() + "/console/page?tab=2", std::string(kToken), "  前台电脑 ");
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->host_id, "host-1");
  EXPECT_EQ(config->server_ws,
            "wss://127.0.0.1:" + std::to_string(cloud_.port()) + "/api/v1/ws/host");
  auto clear = decrypt_host_credential(*config, protection_);
  ASSERT_TRUE(clear);
  EXPECT_EQ(*clear, "issued-credential-1");

  const auto requests = routes_->requests(peers::kRegisterRoute);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/hosts/register");
  // The request carries no credential in its headers; the registration token travels in the body.
  EXPECT_EQ(requests[0].authorization, "");
  EXPECT_THAT(requests[0].content_types, ::testing::ElementsAre("application/json"));
  const std::string& body = requests[0].body;
  // The body is compared as text, so the order of the keys and the absence of spaces count. The
  // public key's value is not known beforehand, so the body is checked in three pieces: up to the
  // key, the key, and the rest.
  const std::string prefix = std::string(R"({"location":")") + std::string(kSiteLabel) +
                             R"(","name":"前台电脑","public_key":")";
  ASSERT_TRUE(body.starts_with(prefix)) << body;
  // Padded Base64 of 32 bytes is 44 characters long: ten groups of three bytes and one of two make
  // eleven groups of four, the last ending in a single '='.
  const std::string key = body.substr(prefix.size(), 44);
  EXPECT_TRUE(key.ends_with("="));
  EXPECT_EQ(body.substr(prefix.size() + 44),
            std::string(R"(","registration_token":")") + std::string(kToken) + R"("})");

  auto bytes = saved_bytes();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, host_config_text(*config));
  // The clear credential must not reach the disk, only its sealed form.
  EXPECT_EQ(bytes->find("issued-credential"), std::string::npos);
}

TEST_F(RegistrationTest, refuses_inputs_before_any_request) {
  struct Case {
    std::string server;
    std::string token;
    std::string name;
    std::string_view error;
  };
  // The first row is wrong in all three inputs and must give the server's error, which fixes the
  // order of the checks. The second token is one character short of 32; the third row has a good
  // token but a name that is empty once trimmed.
  const Case cases[] = {
      {"https://elsewhere.invalid", "short", " ", kForeignServer},
      {origin(), std::string(kToken).substr(1), "pc", kTokenOrNameInvalid},
      {origin(), std::string(kToken), " \t ", kTokenOrNameInvalid},
  };
  for (const Case& c : cases) {
    auto config = run_registration(c.server, c.token, c.name);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message, c.error);
  }
  // Eleven CJK characters are 33 bytes.
  EXPECT_TRUE(run_registration(origin(), "一二三四五六七八九十百", "pc"));
  // The one request belongs to the accepted run just above, so the three refusals sent none. That
  // run also shows the token's length is counted in bytes, as eleven characters would fall short
  // of 32.
  EXPECT_EQ(routes_->requests(peers::kRegisterRoute).size(), 1u);
}

TEST_F(RegistrationTest, refused_or_invalid_replies_leave_the_saved_file) {
  // A good registration comes first, so that there is a file each refusal below could damage.
  ASSERT_TRUE(run_registration(origin(), std::string(kToken), "pc"));
  auto before = saved_bytes();
  ASSERT_TRUE(before);
  struct Case {
    peers::ScriptedReply reply;
    std::string error;
  };
  const std::string invalid(kRegistrationReplyInvalid);
  // A status other than 201 is reported by its number, whatever the body. The last row differs
  // from the other 201 rows: its reply has the right shape, and the empty credential is refused by
  // the sealing step, which still comes before the save.
  const Case cases[] = {
      {{400, {}, "{}"}, "USB 主机注册失败（HTTP 400）"},
      {{401, {}, ""}, "USB 主机注册失败（HTTP 401）"},
      {{403, {}, ""}, "USB 主机注册失败（HTTP 403）"},
      {{500, {}, ""}, "USB 主机注册失败（HTTP 500）"},
      {{307, {{"Location", origin() + "/elsewhere"}}, ""}, "USB 主机注册失败（HTTP 307）"},
      {{201, {}, ""}, invalid},
      {{201, {}, "not json"}, invalid},
      {{201, {}, R"({"host_id":"h"})"}, invalid},
      {{201, {}, R"({"host_id":7,"credential":"c"})"}, invalid},
      {{201, {}, R"({"host_id":"h","credential":""})"}, std::string(kProtectInputLengthInvalid)},
  };
  for (const Case& c : cases) {
    routes_->script(peers::kRegisterRoute, c.reply);
    auto config = run_registration(origin(), std::string(kToken), "pc");
    ASSERT_FALSE(config) << c.error;
    EXPECT_EQ(config.error().message, c.error);
    // A file that had vanished would read as an empty text here and fail the comparison too.
    EXPECT_EQ(saved_bytes().value_or(""), *before);
  }
  // The redirect was answered, never followed.
  for (const auto& request : routes_->requests(peers::kRegisterRoute))
    EXPECT_EQ(request.target, "/api/v1/hosts/register");

  // Extra keys and the array form are accepted.
  routes_->script(peers::kRegisterRoute, {201, {}, R"({"host_id":"h2","credential":"c","x":1})"});
  // Scripted replies queue up and are used in order, one per request: the first run below gets the
  // object, the second the array.
  routes_->script(peers::kRegisterRoute, {201, {}, R"(["h3","c"])"});
  EXPECT_EQ(run_registration(origin(), std::string(kToken), "pc").value().host_id, "h2");
  EXPECT_EQ(run_registration(origin(), std::string(kToken), "pc").value().host_id, "h3");
}

TEST_F(RegistrationTest, an_unanswered_request_is_a_connection_failure) {
  peers::ScriptedReply silent;
  silent.no_answer = true;
  routes_->script(peers::kRegisterRoute, silent);
  auto settings = options();
  settings.client.total_timeout = std::chrono::milliseconds(300);
  // Calls register_host directly, since run_registration has no way to take the shortened limit.
  auto config = block_on(runtime_, register_host(origin(), std::string(kToken), "pc", settings));
  ASSERT_FALSE(config);
  // The client's own error text follows the prefix, so the cause, here the time limit, stays
  // readable.
  EXPECT_EQ(config.error().message,
            std::string(kConnectCentralFailedPrefix) + std::string(kRequestTimedOut));
  EXPECT_FALSE(std::filesystem::exists(temp_ / "root/config/host-config.json"));
}

} // namespace
} // namespace kavro::cloud
