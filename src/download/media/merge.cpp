/*
 * Turns a job's streams into one probed MP4: it fetches the video, then any separate audio, into
 * part files, checks their types and has FFmpeg combine them. download_hls_and_merge runs the
 * steps in sequence and returns the first error. The steps pass data on through the disk and the
 * state store: a separate audio input is merged if audio_part is there as a regular file, and the
 * audio's progress goes on from the byte count the video left in the store. The stop token reaches
 * the fetches and the FFmpeg supervision, and is looked at again after the final probe.
 */
#include "download/media/merge.hpp"

#include "core/async/runtime.hpp"
#include "core/async/select.hpp"
#include "core/async/time.hpp"
#include "core/fs/open_file.hpp"
#include "core/json/reader.hpp"
#include "core/process/process.hpp"
#include "core/text/decimal.hpp"
#include "download/net/hls_playlist.hpp"
#include "shell/media_runtime/media_tool.hpp"

#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace kavro::download {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

template <class Fill>
asio::awaitable<Status> save_job_fields(DownloadStateStore& store, const std::string& id,
                                        Fill fill) {
  co_return co_await change_stored_job(store, id, fill);
}

// Gives 0 when the answer has no readable length, and kMaxU64 where the product would wrap. With
// factor 3 a 200 MB answer asks for 600 MB. `factor` must not be 0, as it divides.
std::uint64_t space_for(const MediaResponse& response, std::uint64_t factor) {
  const auto length =
      text::parse_decimal_u64(read_header_text(response.headers, "content-length").value_or(""));
  if (!length)
    return 0;
  return *length > kMaxU64 / factor ? kMaxU64 : *length * factor;
}

// lstat does not follow links, so a symbolic link counts as no file, even one that points to a
// regular file; a path that cannot be looked up gives false too.
bool regular_file_exists(const stdfs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// One plain body into a fresh part file: the GET, the space for `space_factor` times its
// length, the file, and the streaming counted on from `start`.
asio::awaitable<Status> fetch_plain_stream(const std::string& url, const stdfs::path& part,
                                           const stdfs::path& destination,
                                           std::uint64_t space_factor, std::uint64_t start,
                                           const MergeJob& job, const MediaContext& context,
                                           const ListSettings& settings) {
  MediaRequest request;
  request.url = url;
  auto response =
      co_await send_media_request(std::move(request), context.request_headers, settings.network);
  if (!response)
    co_return fail(response.error());
  const std::uint64_t needed = space_for(*response, space_factor);
  if (auto space = co_await async::run_blocking(
          [&destination, needed] { return check_free_space(destination, needed); });
      !space)
    co_return space;
  // The file is emptied only now, so a failed request or too little space leaves an earlier one as
  // it was.
  fs::UniqueFd fd = co_await async::run_blocking(
      [&part] { return fs::open_file(part, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644); });
  if (!fd)
    co_return fail(kSaveLocationUnwritable);
  PartFileStream target{std::nullopt, fd.get(), job.stop, job.job_id, start};
  auto written = co_await stream_body_to_part_file(std::move(target), std::move(*response),
                                                   context.store, settings.stream);
  if (!written)
    co_return fail(written.error());
  // Created empty, the file must hold the body and nothing else before it is merged.
  const int raw = fd.get();
  const std::uint64_t length = *written;
  if (!co_await async::run_blocking([raw, length] { return fs::holds_exactly(raw, length); }))
    co_return fail(kIncompleteBody);
  co_return Status();
}

asio::awaitable<Status> fetch_playlist(const MergeJob& job, const MediaContext& context,
                                       const ListSettings& settings) {
  MediaRequest request;
  request.url = job.job.url;
  auto response =
      co_await send_media_request(std::move(request), context.request_headers, settings.network);
  if (!response)
    co_return fail(response.error());
  // Copied out before the response is moved away on the next line; the parser needs it to resolve
  // relative segment links.
  const std::string base = response->url;
  auto text = co_await read_manifest_text(std::move(*response));
  if (!text)
    co_return fail(text.error());
  const DownloadUrlCheck check = [&settings](std::string_view link) {
    return validate_download_url(link, settings.network.cloud_server_url);
  };
  auto segments = parse_hls_media_playlist(*text, base, check);
  if (!segments)
    co_return fail(segments.error());
  // A playlist with EXT-X-STREAM-INF lists variants, not segments, and one without EXT-X-ENDLIST
  // may still grow, so neither describes a whole video. This test comes after the parse, whose own
  // errors are reported first.
  if (text->find("#EXT-X-STREAM-INF") != std::string::npos ||
      text->find("#EXT-X-ENDLIST") == std::string::npos)
    co_return fail(kUnfinishedPlaylist);
  co_return co_await download_playlist_segments(std::move(*segments), job.input_part, job.job_id,
                                                job.stop, context, settings);
}

// The first match wins: a fragment list, then the HLS flag, then the plain URL, so a job with
// fragments ignores its `hls` here. The plain stream asks for three times its length and counts
// from 0.
asio::awaitable<Status> fetch_video(const MergeJob& job, const MediaContext& context,
                                    const ListSettings& settings) {
  const std::optional<Selection>& source = job.job.source;
  if (source && !source->fragments.empty())
    co_return co_await download_segments(source->fragments, job.input_part, job.job_id, job.stop,
                                         context, settings);
  if (job.job.hls)
    co_return co_await fetch_playlist(job, context, settings);
  co_return co_await fetch_plain_stream(job.job.url, job.input_part, job.job.path, 3, 0, job,
                                        context, settings);
}

// A fragment list wins over `audioUrl`. With neither, success comes back before the phase is
// changed and nothing is written.
asio::awaitable<Status> fetch_audio(const MergeJob& job, const MediaContext& context,
                                    const ListSettings& settings) {
  const std::optional<Selection>& source = job.job.source;
  const bool fragments = source && !source->audioFragments.empty();
  if (!fragments && !job.job.audioUrl)
    co_return Status();
  DownloadStateStore& store = context.store;
  if (auto marked = co_await save_job_fields(
          store, job.job_id, [](Job& stored) { stored.phase = std::string(kPhaseAudio); });
      !marked)
    co_return marked;
  if (fragments)
    co_return co_await download_segments(source->audioFragments, job.audio_part, job.job_id,
                                         job.stop, context, settings);
  // The count goes on after the video, so the job's progress never jumps back.
  const std::string& id = job.job_id;
  auto start = co_await async::run_blocking([&store, &id] { return read_job_bytes(store, id); });
  if (!start)
    co_return fail(start.error());
  co_return co_await fetch_plain_stream(*job.job.audioUrl, job.audio_part, job.job.path, 2, *start,
                                        job, context, settings);
}

// FFmpeg from the start until it exits, is stopped or runs out of checks; killed on drop.
asio::awaitable<Status> supervise_merge(process::Command command, const async::StopToken& stop,
                                        const MergeLimits& limits) {
  auto child = co_await process::async_spawn(std::move(command));
  if (!child)
    co_return fail(kMergeNotStarted);
  // Kill alone would leave an unreaped process that may still be writing, so wait follows. Both
  // results are dropped, as the child may have ended already. The wait can block, hence
  // run_blocking at the calls.
  const auto end_child = [&child] {
    static_cast<void>(child->kill());
    static_cast<void>(child->wait());
  };
  // Each round tests the limit, then the stop, then the exit, so a stop wins over a merge that has
  // just finished. With the defaults, 18,000 rounds of 100 ms are 1,800 seconds.
  for (std::uint32_t checks = 0;; ++checks) {
    if (checks >= limits.check_limit) {
      co_await async::run_blocking(end_child);
      co_return fail(kMergeTimedOut);
    }
    if (stop.stop_requested()) {
      co_await async::run_blocking(end_child);
      co_return fail(kCancelled);
    }
    // Two layers: an error means the child could not be asked, an empty value that it is still
    // running, and a value holds its exit status.
    auto exited = child->try_wait();
    if (!exited)
      co_return fail(kMergeFailed);
    if (*exited) {
      if ((*exited)->success())
        co_return Status();
      co_return fail(kMergeFormatFailed);
    }
    // The next look comes when FFmpeg ends, the interval has passed or the job is stopped,
    // whichever is first, so neither a finished merge nor a stop waits for the rest of an
    // interval.
    auto looked =
        co_await async::select(child->async_wait(), async::sleep(limits.check_interval), stop);
    // A wait that cannot be set up must not spend the checks at once.
    if (looked.index() == 0 && !std::get<0>(looked))
      static_cast<void>(co_await async::select(async::sleep(limits.check_interval), stop));
  }
}

asio::awaitable<Status> run_ffmpeg_merge(const MergeJob& job, const MediaContext& context,
                                         const MergeSettings& settings) {
  std::optional<stdfs::path> audio;
  // The file decides, not the job's fields: without it the merge takes sound from the video file,
  // if it has any.
  if (co_await async::run_blocking([&job] { return regular_file_exists(job.audio_part); }))
    audio = job.audio_part;
  // The permit lives until this function returns, so the codec probe and the whole FFmpeg run
  // happen under it and a waiting job starts neither.
  auto permit = co_await context.merge_gate.acquire();
  if (!permit)
    co_return fail(kMergeFailed);
  const MediaInspector& inspect = settings.probe.inspect;
  // Asked again after the wait: the answer from the start of the job is older than the whole
  // download.
  const shell::FfmpegRuntimeStatus status =
      co_await async::run_blocking([&inspect] { return inspect(); });
  if (auto usable = check_merge_runtime(status); !usable)
    co_return usable;

  process::Command probe;
  probe.program = shell::ffprobe_beside(*status.executable);
  probe.args = codec_probe_arguments(job.input_part);
  probe.niceness = process::kBelowNormalPriority;
  auto probed = co_await shell::run_media_tool(std::move(probe), settings.limits.codec_probe_limit);
  if (!probed)
    co_return fail(kMergeFailed);
  auto document = json::parse(probed->standard_output);
  if (!document)
    co_return fail(kMergeFailed);

  process::Command merge;
  merge.program = *status.executable;
  merge.args = merge_arguments(merge_command_for(*document, job.input_part, audio, job.part));
  co_return co_await supervise_merge(shell::supervised_media_run(std::move(merge)), job.stop,
                                     settings.limits);
}

} // namespace

Status check_merge_runtime(const shell::FfmpegRuntimeStatus& status) {
  if (!status.runnable || !status.license_acceptable)
    return fail(kMergeEngineRefused);
  if (!status.executable)
    return fail(kMergeFailed);
  return {};
}

// The answer is JSON such as {"streams":[{"codec_name":"h264","codec_type":"video"}]}, the shape
// merge_command_for reads.
std::vector<std::string> codec_probe_arguments(const stdfs::path& video) {
  return {"-v",
          "error",
          "-protocol_whitelist",
          "file",
          "-format_whitelist",
          std::string(kAllowedInputFormats),
          "-show_entries",
          "stream=codec_type,codec_name",
          "-of",
          "json",
          video.string()};
}

// FFmpeg binds options to the next file named, so the order matters: each input's whitelists
// before its `-i`, then maps and codecs, then the output. `-y` is needed because `-nostdin` leaves
// no way to confirm overwriting an existing output.
std::vector<std::string> merge_arguments(const MergeCommand& command) {
  std::vector<std::string> args{"-nostdin", "-y", "-threads", "2"};
  const auto input = [&args](const stdfs::path& file) {
    args.insert(args.end(), {"-protocol_whitelist", "file", "-format_whitelist",
                             std::string(kAllowedInputFormats), "-i", file.string()});
  };
  input(command.video);
  if (command.audio) {
    input(*command.audio);
    args.insert(args.end(), {"-map", "0:v:0", "-map", "1:a:0", "-shortest"});
  } else {
    // The question mark makes the sound optional, so a silent video does not fail the mapping.
    args.insert(args.end(), {"-map", "0:v:0", "-map", "0:a:0?"});
  }
  // The packaged build's H.264 encoder is OpenH264, which takes planar 4:2:0 input.
  if (command.copy_video)
    args.insert(args.end(), {"-c:v", "copy"});
  else
    args.insert(args.end(), {"-c:v", "libopenh264", "-b:v", "6000k", "-pix_fmt", "yuv420p"});
  if (command.copy_audio)
    args.insert(args.end(), {"-c:a", "copy"});
  else
    args.insert(args.end(), {"-c:a", "aac", "-b:a", "192k"});
  // `+faststart` moves the index to the front so playback can begin before the whole file is read;
  // `-f mp4` sets the format without regard to the output's extension.
  args.insert(args.end(), {"-movflags", "+faststart", "-f", "mp4", command.output.string()});
  return args;
}

// A probe listing h264 and aac copies both when there is no audio file; with one, the video is
// still copied and `copy_audio` is false. A document without a "streams" array counts as having no
// streams, so both are encoded.
MergeCommand merge_command_for(const json::Value& probe_document, stdfs::path video,
                               std::optional<stdfs::path> audio, stdfs::path output) {
  const json::Value none;
  const json::Value* listed = json::find_member(probe_document, "streams");
  const json::Value& streams = listed != nullptr && listed->is_array() ? *listed : none;
  MergeCommand command;
  command.copy_video = has_h264_video_stream(streams);
  // A separate audio stream is always encoded: its codec was never probed.
  command.copy_audio = !audio && has_aac_audio_stream(streams);
  command.video = std::move(video);
  command.audio = std::move(audio);
  command.output = std::move(output);
  return command;
}

// `job` and `settings` live in the coroutine, but `context` is a reference and must outlast the
// run.
asio::awaitable<Status> download_hls_and_merge(MergeJob job, const MediaContext& context,
                                               MergeSettings settings) {
  DownloadStateStore& store = context.store;
  // Stale bytes of an earlier run would count towards this run's cap and progress.
  if (auto marked = co_await save_job_fields(store, job.job_id,
                                             [](Job& stored) {
                                               stored.phase = std::string(kPhaseVideo);
                                               stored.resumeSupported = false;
                                               // download_segments starts its count from this
                                               // field. Left at 5,000,000, a first fragment of
                                               // 1,000,000 bytes would be counted as 6,000,000.
                                               stored.bytes = 0;
                                             });
      !marked)
    co_return marked;
  // A refused media engine would otherwise cost the whole download before the merge fails; it
  // fails as the merge would.
  const MediaInspector& inspect = settings.probe.inspect;
  const auto runtime = co_await async::run_blocking([&inspect] { return inspect(); });
  if (auto usable = check_merge_runtime(runtime); !usable)
    co_return usable;

  if (auto video = co_await fetch_video(job, context, settings.list); !video)
    co_return video;
  // Must follow the video, not run beside it: it starts from the byte count the video fetch has
  // recorded.
  if (auto audio = co_await fetch_audio(job, context, settings.list); !audio)
    co_return audio;
  std::string kind = "video";
  if (job.job.hls)
    kind = "hls";
  if (auto checked = co_await verify_downloaded_media_type(job.input_part, kind); !checked)
    co_return checked;
  const stdfs::path audio_part = job.audio_part;
  // The same test run_ffmpeg_merge makes, so an audio file it picks up has had its type checked
  // first.
  if (co_await async::run_blocking([&audio_part] { return regular_file_exists(audio_part); })) {
    if (auto checked = co_await verify_downloaded_media_type(audio_part, "audio"); !checked)
      co_return checked;
  }
  if (auto marked = co_await save_job_fields(store, job.job_id,
                                             [](Job& stored) {
                                               // Saved before the merge gate, so a job still
                                               // waiting for its permit already shows as merging.
                                               stored.state = std::string(job_state::kMerging);
                                               stored.phase = std::string(kPhaseMerging);
                                             });
      !marked)
    co_return marked;
  if (auto merged = co_await run_ffmpeg_merge(job, context, settings); !merged)
    co_return merged;

  const stdfs::path output = job.part;
  auto probe = co_await probe_downloaded_video(output, settings.probe);
  if (!probe) {
    co_await async::run_blocking([&output] {
      std::error_code ignored;
      stdfs::remove(output, ignored);
    });
    co_return fail(probe.error());
  }
  // A stop during the probe ends the run here, before the findings are recorded.
  if (job.stop.stop_requested())
    co_return fail(kTaskStopped);
  const json::Value& info = *probe;
  if (auto recorded = co_await save_job_fields(store, job.job_id,
                                               [&info](Job& stored) { stored.mediaInfo = info; });
      !recorded)
    co_return recorded;
  // FFmpeg leaves its output to the page cache. Flushed here, off every lock, the placement,
  // which syncs it again under the download-state lock, finds nothing left to write; a flush
  // that fails here is tried again there and fails with the placement's text.
  co_await async::run_blocking([&output] {
    if (const fs::UniqueFd fd = fs::open_file(output, O_RDONLY | O_NOFOLLOW))
      static_cast<void>(::fsync(fd.get()));
  });
  co_return Status();
}

} // namespace kavro::download
