#pragma once

// What the render tests share: the packaged FFmpeg and fixtures made with it, a fake ffmpeg that
// records each run and behaves as a test tells it, and a project folder with its assets.

#include "ai/render/detail/storyboard_render.hpp"
#include "core/crypto.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/process/run.hpp"
#include "shell/media_runtime/media_runtime.hpp"
#include "tests/core/async/support.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/packaged_media.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/waiting.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace kavro::ai::render_testing {

namespace stdfs = std::filesystem;

using kavro::testing::make_media;
using kavro::testing::packaged_ffmpeg;
using kavro::testing::run_tool;

// A digest manifest of exactly the regular files in `folder`, as the runtime check reads it.
inline std::string manifest_of_folder(const stdfs::path& folder) {
  json::Value files = json::Value::object();
  for (const auto& entry : stdfs::directory_iterator(folder)) {
    if (entry.is_regular_file())
      files[entry.path().filename().string()] =
          crypto::sha256_hex(kavro::testing::read_file(entry.path()));
  }
  json::Value manifest = {{"version", "test"}, {"distribution", "LGPL-2.1-or-later"}};
  manifest["files"] = files;
  return json::write_pretty(manifest);
}

// A stand-in for ffmpeg, its state files in "state" beside it (outside the manifest of its
// folder). "-version" and "-L" answer as an LGPL build (or as the licence file says); every other
// run N writes its working folder and arguments to "call-N" (one per line),
// creates its last argument as an empty file, writes "started-N" with its own and its
// sleeper's process number, sleeps as "sleep-N" says, and exits as "exit-N" says (0 without).
class FakeFfmpeg {
public:
  explicit FakeFfmpeg(const stdfs::path& folder) : folder_(folder) {
    stdfs::create_directories(folder_ / "state");
    kavro::testing::write_file(program(), R"sh(#!/bin/sh
here=$(dirname "$0")/state
case "$1" in
  -version) printf 'ffmpeg version 5.1-fake\nconfiguration: --enable-shared\n'; exit 0 ;;
  -L) if [ -f "$here/license" ]; then cat "$here/license"; else
        printf 'GNU Lesser General Public License version 2.1\n'; fi; exit 0 ;;
esac
n=$(cat "$here/calls" 2>/dev/null || echo 0); n=$((n + 1)); echo "$n" > "$here/calls"
{ pwd; for a in "$@"; do printf '%s\n' "$a"; last=$a; done; } > "$here/call-$n.part"
mv "$here/call-$n.part" "$here/call-$n"
: > "$last"
if [ -f "$here/sleep-$n" ]; then
  sleep "$(cat "$here/sleep-$n")" & sleeper=$!
  echo "$$ $sleeper" > "$here/started-$n.part"; mv "$here/started-$n.part" "$here/started-$n"
  wait $sleeper
else
  echo "$$" > "$here/started-$n.part"; mv "$here/started-$n.part" "$here/started-$n"
fi
if [ -f "$here/exit-$n" ]; then exit "$(cat "$here/exit-$n")"; fi
exit 0
)sh");
    ::chmod(program().c_str(), 0755);
  }

  stdfs::path program() const { return folder_ / "ffmpeg"; }
  shell::MediaRuntimeOptions runtime() const {
    return {.manifest_text = manifest_of_folder(folder_),
            .run_limit = kavro::testing::kGenerousLimit};
  }
  void set(const std::string& file, const std::string& content) const {
    kavro::testing::write_file(folder_ / "state" / file, content);
  }
  int calls() const {
    const auto text = kavro::testing::read_file(folder_ / "state/calls");
    return text.empty() ? 0 : std::stoi(text);
  }
  bool started(int call) const {
    return stdfs::exists(folder_ / "state" / ("started-" + std::to_string(call)));
  }
  std::vector<pid_t> pids(int call) const {
    std::istringstream in(
        kavro::testing::read_file(folder_ / "state" / ("started-" + std::to_string(call))));
    std::vector<pid_t> pids;
    for (pid_t pid = 0; in >> pid;)
      pids.push_back(pid);
    return pids;
  }
  // The working folder first, then the arguments.
  std::vector<std::string> call(int call) const {
    std::istringstream in(
        kavro::testing::read_file(folder_ / "state" / ("call-" + std::to_string(call))));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }

private:
  stdfs::path folder_;
};

// A project folder with "assets", "subtitles/captions.srt" and a request for it.
struct ProjectFolder {
  kavro::testing::TempFolder root;
  stdfs::path folder = root / "project";
  stdfs::path assets = folder / "assets";

  ProjectFolder() {
    stdfs::create_directories(assets);
    stdfs::create_directories(folder / "subtitles");
    kavro::testing::write_file(folder / "subtitles/captions.srt", "");
  }

  RenderRequest request(std::string ratio = "9:16") const {
    RenderRequest request;
    request.project_folder = folder;
    request.final_video_path = folder / "renders/final.mp4";
    request.captions_path = folder / "subtitles/captions.srt";
    request.aspect_ratio = std::move(ratio);
    request.subtitle_settings = SubtitleSettings{};
    return request;
  }
};

inline AiScene image_scene(std::uint32_t order, std::uint32_t seconds, const stdfs::path& image,
                           std::optional<stdfs::path> voice = std::nullopt) {
  AiScene scene;
  scene.id = "scene-" + std::to_string(order);
  scene.order = order;
  scene.duration_seconds = seconds;
  scene.visual_type = "image";
  scene.image_path = image.string();
  if (voice)
    scene.audio_path = voice->string();
  return scene;
}

inline AiScene video_scene(std::uint32_t order, std::uint32_t seconds, const stdfs::path& video,
                           std::optional<stdfs::path> voice = std::nullopt) {
  AiScene scene = image_scene(order, seconds, video, std::move(voice));
  scene.visual_type = "video";
  scene.image_path.reset();
  scene.video_path = video.string();
  return scene;
}

} // namespace kavro::ai::render_testing
