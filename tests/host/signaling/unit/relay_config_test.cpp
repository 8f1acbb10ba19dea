// The operator's relay.ini against real files: its template, its rules, its texts, the filtering
// of an offer's servers and the host-start lines.
#include "host/signaling/host_commands.hpp"
#include "host/signaling/relay_config.hpp"
#include "shell/runtime_root.hpp"
#include "tests/host/capture/host_context_fixture.hpp"
#include "tests/support/temp_folder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace kavro::host {
namespace {

// The tests write relay.ini into a temporary folder and read it back through
// load_relay_config_file, which gives either a list of servers or one exact operator text. The
// same servers then go through merge_relay_ice_servers, which narrows them to what an offer names,
// and host_start_relays, which reports them in lines without credentials. The last tests do this
// through a HostContext, whose runtime root decides which file is read. This text is the smallest
// full relay that several tests build on.
constexpr std::string_view kRelay1 = "[relay1]\nserver = turn.example.net\nport = 3478\n"
                                     "username = alice\npassword = s3cret\n";

// Each test gets its own folder with an empty config directory, so a missing relay.ini is the
// starting state. load() replaces the whole file each time, so successive calls in one test don't
// add up.
class RelayConfigFile : public ::testing::Test {
protected:
  RelayConfigFile() { std::filesystem::create_directories(folder_ / "config"); }
  std::filesystem::path path() const { return folder_ / "config/relay.ini"; }
  Result<std::vector<webrtc::IceServer>> load(std::string_view content) {
    kavro::testing::write_file(path(), content);
    return load_relay_config_file(path());
  }
  // Gives an empty string when the content is accepted, so the comparison with an expected text
  // fails too.
  std::string refusal(std::string_view content) {
    auto loaded = load(content);
    EXPECT_FALSE(loaded) << content;
    return loaded ? std::string() : loaded.error().message;
  }
  // Gives an empty list on an error after recording the failure; tests that index the result check
  // its size with ASSERT first.
  std::vector<webrtc::IceServer> relays(std::string_view content) {
    auto loaded = load(content);
    EXPECT_TRUE(loaded) << content << ": " << (loaded ? "" : loaded.error().message);
    return loaded ? *loaded : std::vector<webrtc::IceServer>{};
  }

  kavro::testing::TempFolder folder_;
};

TEST_F(RelayConfigFile, template_is_written_only_when_missing_and_reads_as_no_relays) {
  // No file at all is a valid state, with no relays and no error.
  EXPECT_TRUE(load_relay_config_file(path())->empty());
  ASSERT_TRUE(write_relay_config_template(path()));
  EXPECT_EQ(kavro::testing::read_file(path()), kRelayConfigTemplate);
  EXPECT_EQ(kRelayConfigTemplate.size(), 541u);
  struct stat info {};
  ASSERT_EQ(::stat(path().c_str(), &info), 0);
  // The file is meant to hold relay passwords, so just its owner may read or write it.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(load_relay_config_file(path())->empty());

  // Writing the template over an existing file succeeds and changes nothing, so an operator's
  // edits outlive a restart.
  kavro::testing::write_file(path(), "edited");
  ASSERT_TRUE(write_relay_config_template(path()));
  EXPECT_EQ(kavro::testing::read_file(path()), "edited");

  std::string enabled(kRelayConfigTemplate);
  // The 15 is the length of "enabled = false". Switched on as it stands, the template still names
  // no relay, and that isn't an error.
  enabled.replace(enabled.find("enabled = false"), 15, "enabled = true");
  EXPECT_TRUE(relays(enabled).empty());
}

TEST_F(RelayConfigFile, reads_relays_with_their_urls_and_credentials) {
  auto one = relays(kRelay1);
  ASSERT_EQ(one.size(), 1u);
  // One server gives three URLs, one for stun and one for turn over each transport, and all three
  // share a single username and credential.
  EXPECT_EQ(one[0].urls, (std::vector<std::string>{"stun:turn.example.net:3478",
                                                   "turn:turn.example.net:3478?transport=udp",
                                                   "turn:turn.example.net:3478?transport=tcp"}));
  EXPECT_EQ(one[0].username, "alice");
  EXPECT_EQ(one[0].credential, "s3cret");

  struct Host {
    std::string_view server;
    std::string_view port;
    std::string_view first_url;
  };
  // A server with a colon is put in brackets unless it has them already, even when it is no IPv6
  // address, as the last row shows. The port is read as a number and written back plainly, so
  // "+443" becomes 443 and "03478" becomes 3478. 65535 and 1 are the two ends of the range.
  const Host hosts[] = {
      {"2001:db8::1", "+443", "stun:[2001:db8::1]:443"},
      {"[2001:db8::1]", "03478", "stun:[2001:db8::1]:3478"},
      {"192.0.2.7", "65535", "stun:192.0.2.7:65535"},
      {"turn:relay.example", "1", "stun:[turn:relay.example]:1"},
  };
  for (const auto& host : hosts) {
    auto read = relays(fmt::format("[relay2]\nserver={}\nport={}\nusername=u\npassword=p\n",
                                   host.server, host.port));
    ASSERT_EQ(read.size(), 1u) << host.server;
    EXPECT_EQ(read[0].urls[0], host.first_url);
  }

  // Keys are case-insensitive, values are cut at a comment mark, headers are lower-cased, a
  // fourth relay is ignored, and the global section stands for one relay when none is named.
  auto mixed = relays("ENABLED = 1\n[RELAY2]\nSERVER = b.example\nUserName = u\n"
                      "password = pa;ss\n[relay4]\nserver = c.example\nusername=u\npassword=p\n");
  ASSERT_EQ(mixed.size(), 1u);
  EXPECT_EQ(mixed[0].credential, "pa");
  auto global = relays("server = g.example\nusername = u\npassword = p#q\n");
  ASSERT_EQ(global.size(), 1u);
  EXPECT_EQ(global[0].credential, "p");
  // The section name in the text is empty because the keys stand before any header.
  EXPECT_EQ(refusal("server = g.example\nport = 0\n"), "relay.ini 中 [] 的 port 无效");

  // A header with a comment behind it is no header: its keys stay in the section before it.
  auto commented = relays(std::string(kRelay1) + "[relay2] ; second\nserver = x.example\n");
  ASSERT_EQ(commented.size(), 1u);
  EXPECT_EQ(commented[0].urls[0], "stun:x.example:3478");

  // A byte-order mark makes the first key another key, so "enabled" counts as absent.
  EXPECT_EQ(relays("\xEF\xBB\xBF"
                   "enabled = false\n" +
                   std::string(kRelay1))
                .size(),
            1u);
  // The two sections come out the same, as a missing port means 3478, and both are kept: equal
  // relays aren't merged.
  auto twice = relays(std::string(kRelay1) + "[relay3]\nserver = turn.example.net\n"
                                             "username = alice\npassword = s3cret\n");
  EXPECT_EQ(twice.size(), 2u);
  // 256 characters of username and 512 of password are the longest accepted; the refusals test 257
  // and 513.
  EXPECT_EQ(relays(std::string("[relay1]\nserver = a.example\nusername = ") +
                   std::string(256, 'u') + "\npassword = " + std::string(512, 'p') + "\n")
                .size(),
            1u);
}

TEST_F(RelayConfigFile, refuses_with_the_operator_texts) {
  // The fields own their text, since several contents are put together at run time and views of
  // them would dangle.
  struct Case {
    std::string content;
    std::string message;
  };
  const std::string server_error = "relay.ini 中 [relay1] 的 server 无效";
  const std::string port_error = "relay.ini 中 [relay1] 的 port 无效";
  const std::string credential_error = "relay.ini 中 [relay1] 必须填写 username 和 password";
  // The force key is refused even with the relays switched off. Keys ignore case but the value of
  // enabled doesn't, so TRUE is invalid. An empty port is an error although a missing one has a
  // default, and a sign without digits is no number. An address from refused_relay_addresses has a
  // text of its own, not the general server error.
  const Case cases[] = {
      {"enabled = false\nforce = 1\n", std::string(kRelayForceRefused)},
      {"enabled = TRUE\n", std::string(kRelayEnabledInvalid)},
      {"[relay1]\nserver = turn://a.example\n", server_error},
      {"[relay1]\nserver = a_b.example\n", server_error},
      {"[relay1]\nserver = " + std::string(254, 'a') + "\n", server_error},
      {"[relay1]\nserver = " + std::string(refused_relay_addresses().front()) + "\n",
       std::string(kRelayLegacyAddress)},
      {"[relay1]\nserver = a.example\nport = 65536\n", port_error},
      {"[relay1]\nserver = a.example\nport = -1\n", port_error},
      {"[relay1]\nserver = a.example\nport = +\n", port_error},
      {"[relay1]\nserver = a.example\nport =\n", port_error},
      {"[relay1]\nserver = a.example\nport = 0\n", port_error},
      {"[relay1]\nserver = a.example\npassword = p\n", credential_error},
      {"[relay1]\nserver = a.example\nusername = " + std::string(257, 'u') + "\npassword = p\n",
       credential_error},
      {"[relay1]\nserver = a.example\nusername = u\npassword = " + std::string(513, 'p') + "\n",
       credential_error},
  };
  for (const auto& entry : cases)
    EXPECT_EQ(refusal(entry.content), entry.message) << entry.content;
  // The byte 0xFF can't occur in UTF-8, so reading fails before any rule is applied, and the text
  // names the path.
  EXPECT_EQ(refusal("enabled = \xFF\n"),
            fmt::format("读取 {} 失败: stream did not contain valid UTF-8", path().string()));
}

TEST_F(RelayConfigFile, refuses_a_file_reached_through_a_link) {
  // The target is a valid configuration, so the link alone can be the reason for the refusal.
  kavro::testing::write_file(folder_ / "elsewhere.ini", kRelay1);
  std::filesystem::create_symlink(folder_ / "elsewhere.ini", path());
  EXPECT_EQ(load_relay_config_file(path()).error().message, kRelayRedirected);

  // This removes the link and leaves its target. It also frees the path for the folder that is
  // created there at the end.
  std::filesystem::remove(path());
  std::filesystem::create_directories(folder_ / "real");
  kavro::testing::write_file(folder_ / "real/relay.ini", kRelay1);
  // Here relay.ini is a plain file and the link is the folder above it, so checking the last part
  // of the path alone wouldn't be enough.
  std::filesystem::create_directory_symlink(folder_ / "real", folder_ / "linked");
  EXPECT_EQ(load_relay_config_file(folder_ / "linked/relay.ini").error().message, kRelayRedirected);
  // A folder where the file should be is no file.
  std::filesystem::create_directories(path());
  EXPECT_TRUE(load_relay_config_file(path())->empty());
}

TEST(RelayConfigMerge, keeps_the_offered_urls_with_the_relay_credentials) {
  const std::vector<webrtc::IceServer> relays = {
      {{"stun:a:3478", "turn:a:3478?transport=udp", "turn:a:3478?transport=tcp"}, "u", "p"},
      {{"stun:b:3478", "turn:b:3478?transport=udp", "turn:b:3478?transport=tcp"}, "v", "q"},
  };
  // The offered URLs of the first relay are spread over two servers, and one URL belongs to no
  // relay.
  const std::vector<webrtc::IceServer> offered = {
      {{"turn:a:3478?transport=tcp", "stun:other:1"}, "cloud-user", "cloud-pass"},
      {{"stun:a:3478"}, "", ""},
  };
  auto merged = merge_relay_ice_servers(offered, relays);
  ASSERT_TRUE(merged);
  // The second relay has no URL in the offer, so it gives no server rather than one with an empty
  // list.
  ASSERT_EQ(merged->size(), 1u);
  // The order is the relay's own, stun before turn, although the offer names turn first. The URLs
  // from both offered servers are joined under the relay's username and password, and the cloud's
  // credentials are dropped.
  EXPECT_EQ((*merged)[0],
            (webrtc::IceServer{{"stun:a:3478", "turn:a:3478?transport=tcp"}, "u", "p"}));
  // With nothing on either side the result is an empty list and not an error.
  EXPECT_TRUE(merge_relay_ice_servers({}, relays)->empty());
  EXPECT_TRUE(merge_relay_ice_servers(offered, {})->empty());
}

TEST_F(RelayConfigFile, host_start_lines_show_no_secret) {
  std::vector<std::string> lines;
  // The line is copied into a string, since the view it comes in need not outlast the call.
  auto sink = [&](std::string_view line) { lines.emplace_back(line); };
  kavro::testing::write_file(path(), std::string(kRelay1) + "[relay3]\nserver = c.example\n"
                                                            "username = bob\npassword = hunter2\n");
  auto relays = host_start_relays(path(), sink);
  EXPECT_EQ(relays.size(), 2u);
  ASSERT_EQ(lines.size(), 1u);
  // The number in a label is the place in the loaded list and not the section's: [relay3] is shown
  // as relay2 because no [relay2] was given. Credentials appear just as "configured".
  EXPECT_EQ(lines[0],
            "PRIVATE RELAY runtime path=" + path().string() +
                " enabled=true config=[\"relay1 urls=[stun:turn.example.net:3478,"
                "turn:turn.example.net:3478?transport=udp,turn:turn.example.net:3478?transport=tcp]"
                " username=configured credential=configured\", \"relay2 urls=[stun:c.example:3478,"
                "turn:c.example:3478?transport=udp,turn:c.example:3478?transport=tcp]"
                " username=configured credential=configured\"]");
  EXPECT_EQ(lines[0].find("s3cret"), std::string::npos);

  lines.clear();
  // A refused file doesn't stop the start. It gives no relays and two lines, first the reason and
  // then the same summary as for an empty configuration.
  kavro::testing::write_file(path(), "force = 2\n");
  EXPECT_TRUE(host_start_relays(path(), sink).empty());
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                std::string(kRelayIgnoredPrefix) + std::string(kRelayForceRefused),
                "PRIVATE RELAY runtime path=" + path().string() + " enabled=false config=[]"}));

  lines.clear();
  // When the path itself is an error, its message takes the place of the file's refusal and the
  // summary says "unknown".
  host_start_relays(Result<std::filesystem::path>(fail("Kavro runtime is not initialized")), sink);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       std::string(kRelayIgnoredPrefix) + "Kavro runtime is not initialized",
                       "PRIVATE RELAY runtime path=unknown enabled=false config=[]"}));
}

// Each context reads the relay.ini under its own runtime root, whatever the process's root is:
// the dispatcher's merge and the service start's lines alike.
TEST(RelayConfigOfContext, the_file_is_the_one_under_the_contexts_runtime_root) {
  kavro::testing::TempFolder folder;
  std::filesystem::create_directories(folder.path() / "with/config");
  // Just one of the two roots gets a file; the "without" folder isn't even created.
  kavro::testing::write_file(folder.path() / "with/config/relay.ini", kRelay1);
  struct Case {
    std::string name;
    std::optional<std::filesystem::path> root; // none: the slot was never set
    Result<std::vector<webrtc::IceServer>> merged;
    std::vector<std::string> lines;
  };
  const std::string with_path = (folder.path() / "with/config/relay.ini").string();
  const std::string without_path = (folder.path() / "without/config/relay.ini").string();
  // The offer used below names one URL of this relay and one foreign URL, so the expected merge
  // holds a single URL with the file's username and password.
  const std::vector<Case> cases{
      {"a root with the file",
       folder.path() / "with",
       std::vector<webrtc::IceServer>{
           {{"turn:turn.example.net:3478?transport=udp"}, "alice", "s3cret"}},
       {"PRIVATE RELAY runtime path=" + with_path +
        " enabled=true config=[\"relay1 urls=[stun:turn.example.net:3478,"
        "turn:turn.example.net:3478?transport=udp,turn:turn.example.net:3478?transport=tcp]"
        " username=configured credential=configured\"]"}},
      {"a root without it",
       folder.path() / "without",
       std::vector<webrtc::IceServer>{},
       {"PRIVATE RELAY runtime path=" + without_path + " enabled=false config=[]"}},
      {"no root yet",
       std::nullopt,
       fail(std::string(shell::kRuntimeNotInitialized)),
       {std::string(kRelayIgnoredPrefix) + std::string(shell::kRuntimeNotInitialized),
        "PRIVATE RELAY runtime path=unknown enabled=false config=[]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new slot for each case, so that a root set earlier can't leak into the case without one.
    shell::RuntimeRootSlot slot;
    if (c.root)
      ASSERT_TRUE(slot.set(*c.root));
    std::vector<std::string> lines;
    // The context refers to both lines and slot, so they are declared before it and live to the
    // end of the loop body.
    const auto context = testing::test_host_context(
        {.lines = [&](std::string_view line) { lines.emplace_back(line); }, .runtime_root = &slot});
    // This overload takes the context in place of a relay list and reads the file itself. Without
    // a root it fails, where host_start_relays goes on with no relays.
    const auto merged = merge_relay_ice_servers(
        {{{"turn:turn.example.net:3478?transport=udp", "stun:elsewhere:1"}, "cloud", "pass"}},
        context);
    // Both sides are dereferenced below, which is valid only if they agree on having a value,
    // hence ASSERT.
    ASSERT_EQ(merged.has_value(), c.merged.has_value());
    if (merged) {
      EXPECT_EQ(*merged, *c.merged);
    } else {
      EXPECT_EQ(merged.error().message, c.merged.error().message);
    }
    host_start_relays(context);
    // The list covers both calls above, so this also shows that the merge writes no line of its
    // own.
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(RelayConfigCommand, is_registered_for_the_front_end) {
  // The registry starts empty, so the command found below comes from this registration.
  shell::CommandRegistry registry;
  ASSERT_TRUE(register_host_commands(registry, testing::test_host_context()));
  EXPECT_NE(registry.find("kavro_relay_config"), nullptr);
}

} // namespace
} // namespace kavro::host
