/*
 * Builds the capability report by mixing constant entries with the result of one FFmpeg
 * inspection. The four entries ffmpegBundled, render, rendererAvailable and rendererLicense depend
 * on the machine; the rest are literals, so a change to the supported protocols has to be repeated
 * here by hand.
 */
#include "ai/studio/capability_report.hpp"

#include "core/json/writer.hpp"
#include "shell/runtime_root.hpp"

#include <filesystem>
#include <initializer_list>
#include <system_error>

namespace kavro::ai {
namespace {

json::Value texts(std::initializer_list<const char*> entries) {
  json::Value array = json::Value::array();
  for (const char* entry : entries)
    array.push_back(entry);
  return array;
}

// `vendor/ffmpeg/ffmpeg` as a regular file in the program's folder, looked for on its own way:
// any failure on it counts as no file.
bool ffmpeg_file_present(const AiServiceEnvironment& environment) {
  std::filesystem::path folder;
  if (environment.program_folder) {
    folder = *environment.program_folder;
  } else {
    auto executable = shell::current_executable_path();
    // Without a parent folder there is nothing to resolve the vendor path against.
    if (!executable || !executable->has_parent_path())
      return false;
    folder = executable->parent_path();
  }
  // The error_code overload reports a failed lookup as false instead of throwing.
  std::error_code error;
  return std::filesystem::is_regular_file(folder / "vendor/ffmpeg/ffmpeg", error);
}

} // namespace

std::string describe_ai_capabilities(const AiServiceEnvironment& environment) {
  const shell::FfmpegRuntimeStatus status =
      shell::inspect_ffmpeg_runtime(packaged_ffmpeg(environment), environment.media_runtime);
  const bool verified = status.license_acceptable;
  // Rendering needs a binary that runs and has an acceptable license, while ffmpegBundled needs
  // the file and the license. A present, licensed file that cannot run therefore gives
  // ffmpegBundled true and rendererAvailable false.
  const bool renderer = status.runnable && verified;
  json::Value report = json::Value::object();
  report["chatProtocols"] = texts({"openai-compatible", "anthropic", "gemini", "ark"});
  report["deviceTransfer"] = true;
  report["deviceTransferReason"] = "仅使用现有已授权设备映射";
  report["export"] = true;
  report["ffmpegBundled"] = ffmpeg_file_present(environment) && verified;
  report["imageGeneration"] = true;
  report["imageProtocols"] = texts({"openai-compatible", "gemini", "ark"});
  report["projectStorage"] = true;
  report["render"] = renderer;
  report["rendererAvailable"] = renderer;
  report["rendererLicense"] = status.license_class;
  report["speechGeneration"] = true;
  report["speechProtocols"] = texts({"openai-compatible audio/speech"});
  report["videoGeneration"] = true;
  report["videoProtocols"] =
      texts({"fal-kling", "google-veo", "google-omni", "minimax-video", "runway-video",
             "luma-video", "ark-video", "wan-video", "generic-video", "kling-compatible"});
  // The writer sorts the keys, so the order of the assignments above does not matter.
  return json::write_compact_sorted(report);
}

} // namespace kavro::ai
