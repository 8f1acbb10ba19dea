#pragma once

// The program's own build of GStreamer's sctp plugin (scripts/build-gst-sctp.sh): the system's
// copy of GStreamer 1.22 hands a data-channel message above 64 KiB on in parts, this one whole.
// It is loaded in place of the system's once GStreamer is initialised.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::webrtc {

namespace build_settings {
// The cached build's plugin file (a generated source holds this build's folder).
extern const char* const sctp_plugin;
} // namespace build_settings

inline constexpr std::string_view kPackagedSctpPlugin = "vendor/gstreamer/libgstsctp.so";

// "<executable folder>/vendor/gstreamer/libgstsctp.so" when it is a file there; otherwise the
// build's cached copy, for programs run from the build tree; none when neither exists (then the
// system's plugin serves).
std::optional<std::filesystem::path> find_sctp_plugin(const std::filesystem::path& executable);

// Loads `plugin` so that its sctpenc and sctpdec replace the system's; fails when the system's
// plugin is in memory already (then it would serve). Before any of them is made.
std::expected<void, std::string> load_sctp_plugin(const std::filesystem::path& plugin);

// The file of the plugin that makes sctpdec now; empty when none does.
std::string sctp_plugin_in_use();

} // namespace kavro::webrtc
