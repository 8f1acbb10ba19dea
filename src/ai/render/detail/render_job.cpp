/*
 * Runs one storyboard render, from admission to the path of the finished video. An atomic flag in
 * the registry lets one caller through at a time; the FFmpeg runtime and the job id are then
 * checked before the job is admitted and rendered. Each failed step returns its error, and once
 * taken the flag is cleared on every way out.
 */
#include "ai/render/detail/render_job.hpp"

#include "ai/render/ffmpeg_job.hpp"
#include "core/uuid.hpp"

#include <atomic>

namespace kavro::ai {
namespace {

// Clears the registry's flag however the admitted render ends.
class RunningRender {
public:
  explicit RunningRender(std::atomic<bool>& running) : running_(&running) {}
  RunningRender(const RunningRender&) = delete;
  RunningRender& operator=(const RunningRender&) = delete;
  ~RunningRender() { running_->store(false, std::memory_order_release); }

private:
  std::atomic<bool>* running_;
};

} // namespace

Result<std::filesystem::path> start_render_job(RenderRegistry& registry,
                                               const std::optional<std::filesystem::path>& ffmpeg,
                                               std::string_view job_id,
                                               const RenderRequest& request,
                                               const shell::MediaRuntimeOptions& runtime,
                                               const shell::JobRegistration& registration) {
  bool idle = false;
  if (!registry.running.compare_exchange_strong(idle, true, std::memory_order_acq_rel))
    return fail(kRenderAlreadyRunning);
  // Made only after the flag is won, so a refused caller cannot clear it for the render in
  // progress. Declared before admission, it is destroyed after it, so the flag opens to the next
  // render once this admission is gone.
  const RunningRender running(registry.running);

  const auto status = shell::inspect_ffmpeg_runtime(ffmpeg, runtime);
  if (!status.runnable)
    return fail(status.detail.value_or(std::string(kVideoEngineUnavailable)));
  if (!status.license_acceptable)
    return fail(kFfmpegLicenseRefused);
  if (!Uuid::parse(job_id))
    return fail(kInvalidRenderJobId);

  // Held from here to the end, so a cancel between two FFmpeg runs still stops the render.
  auto admission = RenderAdmission::admit(registry, std::string(job_id));
  // Called before the result is looked at, so a refused admission signals it too.
  registration.done();
  if (!admission)
    return std::unexpected(admission.error());
  if (auto rendered = render_storyboard(registry, *ffmpeg, job_id, request); !rendered)
    return std::unexpected(rendered.error());
  return request.final_video_path;
}

} // namespace kavro::ai
