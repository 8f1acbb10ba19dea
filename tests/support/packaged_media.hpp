#pragma once

// The packaged FFmpeg as a maker of real media for tests: a run of any packaged tool to its end,
// and small files made once per test process (a short MP4 clip, a PNG and a JPEG picture) for
// tests that hand media to code which reads it as such.

#include "core/process/run.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/temp_folder.hpp"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavro::testing {

inline std::filesystem::path packaged_ffmpeg() {
  return vendor_dir() / "ffmpeg/ffmpeg";
}

// Runs a packaged tool to its end; its standard output, or an exception when it fails.
inline std::string run_tool(const std::filesystem::path& program, std::vector<std::string> args) {
  process::Command command{.program = program, .args = std::move(args)};
  auto output = process::run_blocking(std::move(command), {.timeout = std::chrono::seconds(120)});
  if (!output || !output->status.success())
    throw std::runtime_error("tool failed: " + program.string() + ": " +
                             (output ? output->standard_error.bytes : output.error().text()));
  return output->standard_output.bytes;
}

// Runs the packaged ffmpeg quietly, overwriting its output.
inline void make_media(std::vector<std::string> args) {
  std::vector<std::string> full = {"-y", "-v", "error"};
  full.insert(full.end(), args.begin(), args.end());
  run_tool(packaged_ffmpeg(), std::move(full));
}

// Small real media files, made on first use and kept until the process ends.
class MediaFixtures {
public:
  // A 64x36 clip of one second, MPEG-4 video in an MP4 container.
  static const std::string& mp4() { return shared().mp4_; }
  // A 16x16 picture.
  static const std::string& png() { return shared().png_; }
  static const std::string& jpeg() { return shared().jpeg_; }

private:
  MediaFixtures() {
    const std::filesystem::path clip = folder_ / "clip.mp4";
    make_media({"-f", "lavfi", "-i", "testsrc=size=64x36:rate=10:duration=1", "-c:v", "mpeg4",
                "-pix_fmt", "yuv420p", clip.string()});
    const std::filesystem::path png = folder_ / "picture.png";
    make_media({"-f", "lavfi", "-i", "color=red:size=16x16", "-frames:v", "1", png.string()});
    const std::filesystem::path jpeg = folder_ / "picture.jpg";
    make_media({"-f", "lavfi", "-i", "color=blue:size=16x16", "-frames:v", "1", "-c:v", "mjpeg",
                "-pix_fmt", "yuvj420p", jpeg.string()});
    mp4_ = read_file(clip);
    png_ = read_file(png);
    jpeg_ = read_file(jpeg);
  }
  static MediaFixtures& shared() {
    static MediaFixtures fixtures;
    return fixtures;
  }

  TempFolder folder_;
  std::string mp4_;
  std::string png_;
  std::string jpeg_;
};

} // namespace kavro::testing
