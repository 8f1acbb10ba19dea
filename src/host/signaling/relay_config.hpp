#pragma once

// The operator's own TURN relays: `config/relay.ini` under the runtime root, its commented
// template, its parser, and the rule that replaces a viewer offer's ICE servers by the configured
// relays the offer also names. Nothing is cached: every call reads the file anew.

#include "core/result.hpp"
#include "host/capture/host_context.hpp"
#include "webrtc/ice_server.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::host {

inline constexpr std::string_view kRelayConfigRelativePath = "config/relay.ini";
inline constexpr std::string_view kRelayRedirected = "Kavro relay.ini 不允许重定向到其他目录";
inline constexpr std::string_view kRelayForceRefused = "relay.ini 的 force 必须为 0（始终优先P2P）";
inline constexpr std::string_view kRelayEnabledInvalid =
    "relay.ini 的 enabled 必须为 true 或 false";
inline constexpr std::string_view kRelayLegacyAddress = "Kavro 禁止使用旧客户端中继地址";
inline constexpr std::string_view kRelayIgnoredPrefix = "私人中继配置已忽略，本地USB不受影响: ";

// The servers of the earlier release's relay, which the file may not name; a build setting.
std::vector<std::string_view> refused_relay_addresses();

// The commented template written when the file is missing.
extern const std::string_view kRelayConfigTemplate;

// The file under the context's runtime root, or the runtime root's error text.
Result<std::filesystem::path> relay_config_path(const HostContext& context);

// Writes the template (mode 0600: the operator puts relay passwords in it) unless something
// exists at `path`. The folder must exist.
Status write_relay_config_template(const std::filesystem::path& path);

// The relays of the file at `path`, at most three; an empty list when there is no file.
Result<std::vector<webrtc::IceServer>> load_relay_config_file(const std::filesystem::path& path);
// The same for the file under the context's runtime root.
Result<std::vector<webrtc::IceServer>> load_relay_config(const HostContext& context);

// The configured relays, each keeping only the URLs that some server of the offer names
// byte for byte, with the relay's own credentials; the offer's own entries are never used.
Result<std::vector<webrtc::IceServer>>
merge_relay_ice_servers(std::vector<webrtc::IceServer> offered,
                        const std::vector<webrtc::IceServer>& relays);
// The same for the relays of the context's file.
Result<std::vector<webrtc::IceServer>>
merge_relay_ice_servers(std::vector<webrtc::IceServer> offered, const HostContext& context);

// Writes one line of the host's standard error whole.
void write_stderr_line(std::string_view line);

// The relay step of a host service start: loads the relays (an error is written and leaves none)
// and writes the line that shows the path, whether relays are on and each relay's URLs, with only
// whether its username and credential are set. The context's file, to the context's lines.
std::vector<webrtc::IceServer> host_start_relays(const HostContext& context);
std::vector<webrtc::IceServer> host_start_relays(const Result<std::filesystem::path>& path,
                                                 const LineSink& sink);

// The start-up step: the file's folder under `runtime_root` exists and the template is written
// when the file is missing. An error is the folder's or the write's text.
Status prepare_relay_config(const std::filesystem::path& runtime_root);

} // namespace kavro::host
