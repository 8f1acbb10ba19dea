// One storyboard render of six 9:16 scenes (four voice-overs, a video, burnt-in captions) through
// render_storyboard, against the same FFmpeg argument lists run bare through process::run: what
// the render adds over FFmpeg itself (checks, runner looks, registry, files). Reported as seconds
// of output per wall-clock second. FFmpeg: KAVRO_FFMPEG_PATH (development builds) or the packaged
// one beside the executable, e.g. KAVRO_FFMPEG_PATH=build/bench/src/app/vendor/ffmpeg/ffmpeg.

#include "ai/render/detail/storyboard_render.hpp"
#include "bench_main.hpp"
#include "core/process/process.hpp"
#include "run_to_end.hpp"
#include "shell/media_runtime/media_runtime.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
using namespace kavro;

// Compares a full render with the FFmpeg runs it consists of. bench_project makes the media and
// the request, record_runs renders once through a wrapper script that logs each FFmpeg call, and
// the benchmark then times a render with the real program followed by a replay of the logged
// calls. All of them use this one job id, because the logged folders and arguments name paths in
// that job's work folder. The replay needs that folder prepared first, as its inputs were written
// by the render and not by FFmpeg.
constexpr const char* kBenchJob = "5b0e8f34-7d21-4c9a-a6e3-1f2d3c4b5a69";
// The caption times below have a fixed minute of 00, so scenes × seconds must stay below 60; it is
// 12 now.
constexpr std::uint32_t kSceneSeconds = 2;
constexpr int kScenes = 6;

// Binary mode and a std::string keep the zero bytes that separate the logged arguments. A file
// that cannot be opened gives an empty string.
std::string bench_read(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The shared options go in front of the caller's, and -y lets FFmpeg overwrite without asking.
// False covers both a program that could not be run and one that exited with an error.
bool make(const stdfs::path& ffmpeg, std::vector<std::string> args) {
  args.insert(args.begin(), {"-y", "-v", "error"});
  process::Command command{.program = ffmpeg, .args = std::move(args)};
  command.stdout_mode = process::OutputMode::null;
  command.stderr_mode = process::ErrorOutputMode::null;
  auto ran = process::run_blocking(std::move(command));
  return ran && ran->status.success();
}

struct BenchProject {
  stdfs::path root;
  ai::RenderRequest request;
};

// Returns nothing as soon as one media file cannot be made. The clip lasts 1 second while its
// scene lasts 2, so the render also has to deal with a video shorter than its scene.
std::optional<BenchProject> bench_project(const stdfs::path& ffmpeg) {
  std::string pattern = (stdfs::temp_directory_path() / "kavro-bench-render-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return std::nullopt;
  BenchProject project{.root = pattern, .request = {}};
  const stdfs::path folder = project.root / "project";
  const stdfs::path assets = folder / "assets";
  stdfs::create_directories(assets);
  stdfs::create_directories(folder / "subtitles");
  const std::string seconds = std::to_string(kSceneSeconds);
  if (!make(ffmpeg, {"-f", "lavfi", "-i", "testsrc2=size=1280x720", "-frames:v", "1",
                     (assets / "still.png").string()}) ||
      !make(ffmpeg, {"-f", "lavfi", "-i", "sine=sample_rate=24000:duration=" + seconds,
                     (assets / "voice.wav").string()}) ||
      !make(ffmpeg, {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=1", "-f",
                     "lavfi", "-i", "sine=duration=1", "-c:v", "libopenh264", "-c:a", "aac",
                     "-shortest", (assets / "clip.mp4").string()}))
    return std::nullopt;
  std::string captions;
  for (int i = 0; i < kScenes; ++i) {
    ai::AiScene scene;
    scene.id = "s" + std::to_string(i);
    scene.order = static_cast<std::uint32_t>(i);
    scene.duration_seconds = kSceneSeconds;
    // Scene 2 is the only video; the other five share one still picture.
    if (i == 2) {
      scene.visual_type = "video";
      scene.video_path = (assets / "clip.mp4").string();
    } else {
      scene.visual_type = "image";
      scene.image_path = (assets / "still.png").string();
    }
    // Scenes 0, 1, 3 and 4 get a voice-over. Scenes 2 and 5 do not, which leaves one video and one
    // picture without a narration file.
    if (i % 3 != 2)
      scene.audio_path = (assets / "voice.wav").string();
    project.request.scenes.push_back(scene);
    // Start and end are padded separately since they can differ in width: scene 4 starts at 8 and
    // gives cue 5, "00:00:08,000 --> 00:00:10,000".
    const int start = i * static_cast<int>(kSceneSeconds);
    captions += std::to_string(i + 1) + "\n00:00:" + (start < 10 ? "0" : "") +
                std::to_string(start) + ",000 --> 00:00:" + (start + 2 < 10 ? "0" : "") +
                std::to_string(start + 2) + ",000\n字幕 " + std::to_string(i) + "\n\n";
  }
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before anything reads it.
  std::ofstream(folder / "subtitles/captions.srt") << captions;
  project.request.project_folder = folder;
  project.request.final_video_path = folder / "renders/final.mp4";
  project.request.captions_path = folder / "subtitles/captions.srt";
  project.request.aspect_ratio = "9:16";
  project.request.subtitle_settings = {.enabled = true, .font_size = 48, .position = "bottom"};
  return project;
}

// The working folder and arguments of every FFmpeg run of one render, recorded by a wrapper that
// then runs the real FFmpeg.
struct RecordedRun {
  stdfs::path folder;
  std::vector<std::string> args;
};

// Makes one complete render with the wrapper in FFmpeg's place and reads the logs back in call
// order. If that render fails, the list is empty.
std::vector<RecordedRun> record_runs(const stdfs::path& ffmpeg, const BenchProject& project) {
  const stdfs::path tool = project.root / "recorder";
  stdfs::create_directories(tool / "log");
  // Beside the wrapper, as beside the real one: the captions link points at its fonts.
  stdfs::create_directory_symlink(ffmpeg.parent_path() / "fonts", tool / "fonts");
  // The log name is the number of logs already there, so runs are called 0, 1, 2 and so on; this
  // relies on one run starting after another. Folder and arguments each end in a zero byte because
  // an argument may contain spaces or newlines. exec replaces the shell, so the render sees
  // FFmpeg's own exit status.
  std::ofstream(tool / "ffmpeg") << "#!/bin/bash\nlog=$(dirname \"$0\")/log\n"
                                    "n=$(ls \"$log\" | wc -l)\n"
                                    "printf '%s\\0' \"$PWD\" \"$@\" > \"$log/$n\"\n"
                                    "exec '"
                                 << stdfs::absolute(ffmpeg).string() << "' \"$@\"\n";
  ::chmod((tool / "ffmpeg").c_str(), 0755);
  std::vector<RecordedRun> runs;
  ai::RenderRegistry registry;
  if (!ai::render_storyboard(registry, tool / "ffmpeg", kBenchJob, project.request))
    return runs;
  // Stops at the first missing number, which is the count of runs.
  for (int n = 0; stdfs::exists(tool / "log" / std::to_string(n)); ++n) {
    const std::string text = bench_read(tool / "log" / std::to_string(n));
    RecordedRun run;
    std::size_t start = 0;
    // The first piece is the working folder and the others are arguments: "/w", "-y", "a b", each
    // ended by a zero byte, give the folder "/w" and two arguments. An empty argument is kept as
    // an empty string, since leaving it out would shift those after it.
    for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
      if (run.folder.empty())
        run.folder = text.substr(start, end - start);
      else
        run.args.push_back(text.substr(start, end - start));
    }
    runs.push_back(std::move(run));
  }
  return runs;
}

// What the render writes into its work folder besides the clips, for the bare final pass: the
// list, the captions copy and the fonts link.
void prepare_bare_work_folder(const stdfs::path& ffmpeg, const ai::RenderRequest& request) {
  const stdfs::path work = ai::render_work_folder(request.project_folder, kBenchJob);
  stdfs::create_directories(work);
  std::ofstream list(work / "concat.txt");
  // Names scene-000.mp4 to scene-005.mp4, the clips the replayed runs produce. The two fixed zeros
  // only suit indexes of one digit.
  for (int i = 0; i < kScenes; ++i)
    list << "file 'scene-00" << i << ".mp4'\n";
  stdfs::copy_file(request.captions_path, work / "captions.srt",
                   stdfs::copy_options::overwrite_existing);
  std::error_code ignored;
  // The error is ignored because the link may still be there from the render.
  stdfs::create_directory_symlink(stdfs::absolute(ffmpeg).parent_path() / "fonts", work / "fonts",
                                  ignored);
}

void BM_render_storyboard(benchmark::State& state) {
  auto ffmpeg = shell::packaged_ffmpeg_path();
  // The final pass runs in the work folder, where a relative program would be looked for.
  if (ffmpeg)
    ffmpeg = stdfs::absolute(*ffmpeg);
  if (!ffmpeg) {
    state.SkipWithError("no FFmpeg: set KAVRO_FFMPEG_PATH");
    return;
  }
  auto project = bench_project(*ffmpeg);
  if (!project) {
    state.SkipWithError("fixtures could not be made");
    return;
  }
  // Recorded before any clock starts, so neither the wrapper nor this extra render counts in the
  // results.
  const auto runs = record_runs(*ffmpeg, *project);
  double render_seconds = 0;
  double bare_seconds = 0;
  ai::RenderRegistry registry;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    const auto rendered = ai::render_storyboard(registry, *ffmpeg, kBenchJob, project->request);
    render_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!rendered) {
      state.SkipWithError(rendered.error().message.c_str());
      // Leaves the loop, not the function, so the temporary folder is still removed at the end.
      break;
    }
    // Done between the two clocks: the bare figure is meant to hold FFmpeg's time alone.
    prepare_bare_work_folder(*ffmpeg, project->request);
    started = std::chrono::steady_clock::now();
    for (const auto& run : runs) {
      // Runs in the recorded folder, so relative paths among the arguments lead to the same files
      // as in the render.
      process::Command command{.program = *ffmpeg, .args = run.args, .working_folder = run.folder};
      command.stdout_mode = process::OutputMode::null;
      command.stderr_mode = process::ErrorOutputMode::null;
      command.niceness = process::kBelowNormalPriority;
      auto ran = bench::run_to_end(process::run(std::move(command)));
      if (!ran || !ran->status.success()) {
        const std::string failed = "a bare FFmpeg run failed: " + run.folder.string() + " " +
                                   (run.args.empty() ? std::string() : run.args.back());
        state.SkipWithError(failed.c_str());
        break;
      }
    }
    bare_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
  // 6 scenes × 2 seconds are 12 seconds of video; a render that took 4 seconds would be reported
  // as 3.
  const double output = kScenes * kSceneSeconds;
  state.counters["runs"] = static_cast<double>(runs.size());
  state.counters["render_output_s_per_s"] = output / render_seconds;
  state.counters["bare_output_s_per_s"] = output / bare_seconds;
  std::error_code ignored;
  stdfs::remove_all(project->root, ignored);
}

// One iteration matches the times above, which are assigned and not summed. Real time is used
// because the work is done in FFmpeg's processes.
BENCHMARK(BM_render_storyboard)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

KAVRO_BENCHMARK_MAIN()
