/*
 * Turns the operator's relay.ini into ICE servers and creates the file from a template when it is
 * missing. A load checks the path, reads the text as UTF-8, splits it into sections with
 * parse_ini, and lets relays_of apply the global switches before read_relay checks each section
 * and builds its URLs. The first error anywhere on that path fails the whole load.
 * host_start_relays turns such an error into a log line and an empty list, while the merge for a
 * viewer's offer hands it to its caller.
 */
#include "host/signaling/relay_config.hpp"

#include "core/errno_text.hpp"
#include "core/fs/file_reading.hpp"
#include "core/fs/open_file.hpp"
#include "core/fs/write_in_place.hpp"
#include "core/text/ascii.hpp"
#include "core/text/utf8.hpp"
#include "host/channels/transfer_checks.hpp"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <map>
#include <optional>
#include <system_error>

#ifndef KAVRO_REFUSED_RELAY_ADDRESSES
// A comma-separated list that the build can define beforehand; refused_relay_addresses splits it.
#define KAVRO_REFUSED_RELAY_ADDRESSES ""
#endif

namespace kavro::host {

// This text has to pass the parser below. Its `enabled = false` makes relays_of return an empty
// list before any section is read, so a fresh file turns no relay on.
const std::string_view kRelayConfigTemplate =
    "; Kavro 客户自有 TURN 中继配置（最多 3 台）\n"
    "; 运行时文件位于：%LOCALAPPDATA%\\Kavro\\config\\relay.ini\n"
    "; 修改后完全退出并重新打开 Kavro。\n"
    "; force 必须保持为 0：始终优先 P2P，P2P 失败后仅使用这里配置的 TURN。\n"
    "; 默认不配置任何中继；请勿填写公共、测试或 Kavro 中央服务器地址。\n"
    "enabled = false\n"
    "force = 0\n"
    "\n"
    "[relay1]\n"
    "server =\n"
    "port = 3478\n"
    "username =\n"
    "password =\n"
    "\n"
    "[relay2]\n"
    "server =\n"
    "port = 3478\n"
    "username =\n"
    "password =\n"
    "\n"
    "[relay3]\n"
    "server =\n"
    "port = 3478\n"
    "username =\n"
    "password =\n";

namespace {

using Section = std::map<std::string, std::string>;
using Sections = std::map<std::string, Section>;

// Used only when the key is absent: a line `port =` with nothing after it is an invalid port, not
// this default.
constexpr std::string_view kDefaultPort = "3478";
constexpr std::size_t kMaxServerBytes = 253;
// Limits count bytes, not characters: 86 Chinese characters of three UTF-8 bytes each make 258
// bytes, which is too long for a username.
constexpr std::size_t kMaxUsernameBytes = 256;
constexpr std::size_t kMaxPasswordBytes = 512;
constexpr std::string_view kInvalidUtf8Stream = "stream did not contain valid UTF-8";

bool is_refused_address(std::string_view server) {
  for (std::string_view refused : refused_relay_addresses()) {
    if (refused == server)
      return true;
  }
  return false;
}

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto content = fs::read_whole_file(path, {.follow_links = true});
  if (!content)
    return content;
  // One invalid byte fails the file, even inside a comment line.
  if (!text::is_valid_utf8(*content))
    return fail(kInvalidUtf8Stream);
  return content;
}

// Key lines before the first header belong to the section with the empty name; a section
// exists only once a key line was read under it.
Sections parse_ini(std::string_view content) {
  Sections sections;
  std::string current;
  while (!content.empty()) {
    const auto newline = content.find('\n');
    std::string_view line = content.substr(0, newline);
    // Without a newline the rest of the text is the last line, and the emptied content ends the
    // loop.
    content = newline == std::string_view::npos ? std::string_view() : content.substr(newline + 1);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty() || line.front() == '#' || line.front() == ';')
      continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      // Section names are lower-cased like the keys, so `[Relay1]` and `[relay1]` are one section.
      current = ascii_lowered(text::trim(line.substr(1, line.size() - 2)));
      continue;
    }
    const auto equals = line.find('=');
    if (equals == std::string_view::npos)
      continue;
    std::string_view value = line.substr(equals + 1);
    // There is no quoting: a value ends at the first `;` or `#`. `port = 3478 ; note` gives 3478,
    // and a password cannot contain either character.
    value = value.substr(0, value.find_first_of(";#"));
    // A repeated key replaces the earlier value, and a header that appears twice continues the
    // same section.
    sections[current][ascii_lowered(text::trim(line.substr(0, equals)))] =
        std::string(text::trim(value));
  }
  return sections;
}

// Tells an absent key from an empty value. The view points into the section's own string, so it
// must not outlive the parsed sections.
std::optional<std::string_view> find_key(const Section& section, std::string_view key) {
  const auto found = section.find(std::string(key));
  if (found == section.end())
    return std::nullopt;
  return found->second;
}

// Accepts 1 to 65535 with an optional plus sign: "+3478" and "03478" both give 3478, while "",
// "0", "65536" and "34a" give none.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+'))
    text.remove_prefix(1);
  if (text.empty())
    return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after every digit, so the value before the next multiplication is at most 65535 and
    // the sum at most 655359, far from overflowing.
    if (value > 65535)
      return std::nullopt;
  }
  if (value == 0)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The text goes straight into the relay URLs, so characters with a meaning there, such as `/`, `?`
// and `@`, are refused. Colons and brackets are allowed for IPv6 hosts.
bool is_server_text(std::string_view server) {
  if (server.size() > kMaxServerBytes || server.find("://") != std::string_view::npos)
    return false;
  for (char c : server) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':' || c == '[' ||
                         c == ']';
    if (!allowed)
      return false;
  }
  return true;
}

// None when the section names no server; otherwise its relay or the section's error text.
Result<std::optional<webrtc::IceServer>> read_relay(std::string_view name, const Section& section) {
  const std::string_view server = text::trim(find_key(section, "server").value_or(""));
  // A section without a server is simply unused, whatever its other keys hold; this is how the
  // template's blank sections pass.
  if (server.empty())
    return std::optional<webrtc::IceServer>();
  if (!is_server_text(server))
    return fail(fmt::format("relay.ini 中 [{}] 的 server 无效", name));
  if (is_refused_address(server))
    return fail(kRelayLegacyAddress);
  const auto port = parse_port(find_key(section, "port").value_or(kDefaultPort));
  if (!port)
    return fail(fmt::format("relay.ini 中 [{}] 的 port 无效", name));
  const std::string_view username = find_key(section, "username").value_or("");
  const std::string_view password = find_key(section, "password").value_or("");
  if (username.empty() || username.size() > kMaxUsernameBytes || password.empty() ||
      password.size() > kMaxPasswordBytes) {
    return fail(fmt::format("relay.ini 中 [{}] 必须填写 username 和 password", name));
  }
  // A host with a colon is taken for a bare IPv6 address and needs brackets to keep its colons
  // apart from the port: `a::b` with port 3478 gives `turn:[a::b]:3478?transport=udp`.
  const bool bracketed = server.find(':') != std::string_view::npos && !server.starts_with('[');
  const std::string host = bracketed ? fmt::format("[{}]", server) : std::string(server);
  webrtc::IceServer relay;
  // merge_relay_ice_servers compares these texts byte for byte with the URLs of an offer, so a
  // change of format here would stop them from matching.
  relay.urls = {fmt::format("stun:{}:{}", host, *port),
                fmt::format("turn:{}:{}?transport=udp", host, *port),
                fmt::format("turn:{}:{}?transport=tcp", host, *port)};
  relay.username = std::string(username);
  relay.credential = std::string(password);
  return std::optional<webrtc::IceServer>(std::move(relay));
}

Result<std::vector<webrtc::IceServer>> relays_of(const Sections& sections) {
  std::vector<webrtc::IceServer> relays;
  if (sections.empty())
    return relays;
  if (auto global = sections.find(""); global != sections.end()) {
    // Checked before `enabled`, so a force other than 0 is an error even in a file that is
    // switched off.
    if (auto force = find_key(global->second, "force"); force && *force != "0")
      return fail(kRelayForceRefused);
    // A missing key counts as enabled. Only keys are lower-cased, not values, so `True` is
    // refused.
    if (auto enabled = find_key(global->second, "enabled")) {
      if (*enabled != "true" && *enabled != "false" && *enabled != "1" && *enabled != "0")
        return fail(kRelayEnabledInvalid);
      if (*enabled == "false" || *enabled == "0")
        return relays;
    }
  }
  // One numbered section with a key line is enough to select all three names, and absent ones are
  // skipped below. Without any, the lines before the first header are themselves read as a single
  // relay.
  std::vector<std::string_view> chosen;
  for (std::string_view name : {"relay1", "relay2", "relay3"}) {
    if (sections.contains(std::string(name)))
      chosen = {"relay1", "relay2", "relay3"};
  }
  if (chosen.empty())
    chosen = {""};
  for (std::string_view name : chosen) {
    const auto section = sections.find(std::string(name));
    if (section == sections.end())
      continue;
    auto relay = read_relay(name, section->second);
    // A bad section also discards the relays already read: an invalid [relay2] leaves none, even
    // if [relay1] was complete.
    if (!relay)
      return fail(std::move(relay.error()));
    if (*relay)
      relays.push_back(std::move(**relay));
  }
  return relays;
}

std::string relay_summary(const std::vector<webrtc::IceServer>& relays) {
  std::string out = "[";
  for (std::size_t i = 0; i < relays.size(); ++i) {
    if (i > 0)
      out += ", ";
    // The number is the place in the list, not the section's name: if only [relay2] names a
    // server, it is shown as relay1.
    out += fmt::format("\"relay{} urls=[{}] username={} credential={}\"", i + 1,
                       fmt::join(relays[i].urls, ","),
                       relays[i].username.empty() ? "missing" : "configured",
                       relays[i].credential.empty() ? "missing" : "configured");
  }
  return out + "]";
}

} // namespace

std::vector<std::string_view> refused_relay_addresses() {
  std::vector<std::string_view> refused;
  std::string_view list = KAVRO_REFUSED_RELAY_ADDRESSES;
  while (!list.empty()) {
    const auto comma = list.find(',');
    // Empty items are skipped: "a,,b" gives "a" and "b". The views point into a string literal, so
    // they stay valid for the whole run.
    if (comma != 0)
      refused.push_back(list.substr(0, comma));
    if (comma == std::string_view::npos)
      break;
    list.remove_prefix(comma + 1);
  }
  return refused;
}

Result<std::filesystem::path> relay_config_path(const HostContext& context) {
  auto root = context.runtime_root();
  if (!root)
    return fail(std::move(root.error()));
  return *root / std::filesystem::path(kRelayConfigRelativePath);
}

Status write_relay_config_template(const std::filesystem::path& path) {
  std::error_code exists_error;
  // A dangling link counts as something there: the template is never written through it.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, exists_error)))
    return {};
  const fs::UniqueFd file = fs::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!file)
    return fail(errno_text(errno));
  return fs::write_all(file.get(), kRelayConfigTemplate);
}

Result<std::vector<webrtc::IceServer>> load_relay_config_file(const std::filesystem::path& path) {
  std::error_code error;
  // A folder at this path, or a lookup that fails, also counts as no file and gives an empty list,
  // not an error.
  if (!std::filesystem::is_regular_file(path, error))
    return std::vector<webrtc::IceServer>();
  // The result is compared with `path` as it was given, so callers must pass it absolute and
  // already resolved: a relative path or one with `..` is refused too.
  const auto canonical = std::filesystem::canonical(path, error);
  if (error)
    return fail(error.message());
  // A relay.ini, or a folder above it, that is a link to somewhere else is refused.
  if (canonical != path)
    return fail(kRelayRedirected);
  auto content = read_utf8_file(path);
  if (!content)
    return fail(fmt::format("读取 {} 失败: {}", path.string(), content.error().message));
  return relays_of(parse_ini(*content));
}

Result<std::vector<webrtc::IceServer>> load_relay_config(const HostContext& context) {
  auto path = relay_config_path(context);
  if (!path)
    return fail(path.error());
  return load_relay_config_file(*path);
}

Result<std::vector<webrtc::IceServer>>
merge_relay_ice_servers(std::vector<webrtc::IceServer> offered,
                        const std::vector<webrtc::IceServer>& relays) {
  std::vector<webrtc::IceServer> merged;
  // The configured relays set the order, and the offer only filters them. If it names just a
  // relay's UDP URL, the entry keeps that one URL; if it names none, the relay is left out, so the
  // result can be empty.
  for (const auto& relay : relays) {
    webrtc::IceServer kept{{}, relay.username, relay.credential};
    for (const auto& url : relay.urls) {
      bool named = false;
      for (const auto& server : offered) {
        for (const auto& offered_url : server.urls)
          named = named || offered_url == url;
      }
      if (named)
        kept.urls.push_back(url);
    }
    if (!kept.urls.empty())
      merged.push_back(std::move(kept));
  }
  return merged;
}

Result<std::vector<webrtc::IceServer>>
merge_relay_ice_servers(std::vector<webrtc::IceServer> offered, const HostContext& context) {
  auto relays = load_relay_config(context);
  // Unlike at host start, a bad file is an error here and is not treated as having no relays.
  if (!relays)
    return fail(std::move(relays.error()));
  return merge_relay_ice_servers(std::move(offered), *relays);
}

void write_stderr_line(std::string_view line) {
  // The newline is joined on first so that text and line end go out in one call. A failed write is
  // ignored, as there is nowhere else to report it.
  std::string whole(line);
  whole.push_back('\n');
  static_cast<void>(fs::write_all(STDERR_FILENO, whole));
}

std::vector<webrtc::IceServer> host_start_relays(const HostContext& context) {
  return host_start_relays(relay_config_path(context), context.lines());
}

std::vector<webrtc::IceServer> host_start_relays(const Result<std::filesystem::path>& path,
                                                 const LineSink& sink) {
  std::vector<webrtc::IceServer> relays;
  auto loaded = path ? load_relay_config_file(*path)
                     : Result<std::vector<webrtc::IceServer>>(fail(path.error()));
  if (loaded) {
    relays = std::move(*loaded);
  } else {
    sink(std::string(kRelayIgnoredPrefix) + loaded.error().message);
  }
  // Written after a failed load too. `enabled` tells whether the list has entries, not what the
  // file says: `enabled = true` without any server is shown as false.
  sink(fmt::format("PRIVATE RELAY runtime path={} enabled={} config={}",
                   path ? path->string() : std::string("unknown"),
                   relays.empty() ? "false" : "true", relay_summary(relays)));
  return relays;
}

Status prepare_relay_config(const std::filesystem::path& runtime_root) {
  const auto path = runtime_root / std::filesystem::path(kRelayConfigRelativePath);
  std::error_code error;
  // An existing folder is no error. This has to come first, because opening the template creates
  // the file but not its folder.
  std::filesystem::create_directories(path.parent_path(), error);
  if (error)
    return fail(error.message());
  return write_relay_config_template(path);
}

} // namespace kavro::host
