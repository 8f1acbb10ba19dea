#include "webrtc/detail/sctp_plugin.hpp"

#include "webrtc/detail/gst_ptr.hpp"

#include <gst/gst.h>
#include <system_error>

namespace kavro::webrtc {
namespace {

bool is_regular_sctp_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

} // namespace

std::optional<std::filesystem::path> find_sctp_plugin(const std::filesystem::path& executable) {
  if (!executable.empty()) {
    auto packaged = executable.parent_path() / kPackagedSctpPlugin;
    if (is_regular_sctp_file(packaged))
      return packaged;
  }
  const std::filesystem::path built(build_settings::sctp_plugin);
  if (is_regular_sctp_file(built))
    return built;
  return std::nullopt;
}

std::expected<void, std::string> load_sctp_plugin(const std::filesystem::path& plugin) {
  // Plugins are known by file name: loading this one replaces the system's entry and, as its
  // elements register, their factories. The system's file is never opened.
  GError* raw_error = nullptr;
  gst::ObjectPtr<GstPlugin> loaded(gst_plugin_load_file(plugin.c_str(), &raw_error));
  gst::ErrorPtr error(raw_error);
  if (!loaded) {
    const std::string fallback = "the sctp plugin " + plugin.string() + " did not load";
    return std::unexpected(gst::error_text(error.get(), fallback.c_str()));
  }
  // A plugin of that name already in memory is kept and handed back instead.
  if (sctp_plugin_in_use() != plugin.string())
    return std::unexpected("the system's sctp plugin was loaded before " + plugin.string());
  return {};
}

std::string sctp_plugin_in_use() {
  gst::ObjectPtr<GstElementFactory> factory(gst_element_factory_find("sctpdec"));
  if (!factory)
    return {};
  gst::ObjectPtr<GstPlugin> plugin(
      gst_plugin_feature_get_plugin(GST_PLUGIN_FEATURE(factory.get())));
  if (!plugin || gst_plugin_get_filename(plugin.get()) == nullptr)
    return {};
  return gst_plugin_get_filename(plugin.get());
}

} // namespace kavro::webrtc
