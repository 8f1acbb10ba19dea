#include "ai/render/ffmpeg_job.hpp"

#include "core/poisonable_mutex.hpp"
#include "core/process/child.hpp"
#include "core/process/spawn.hpp"
#include "shell/media_runtime/media_tool.hpp"

#include <memory>
#include <optional>
#include <utility>

namespace kavro::ai {
namespace {

void empty_slot(RenderSlot& slot) {
  slot = RenderSlot{};
}

} // namespace

Result<RenderAdmission> RenderAdmission::admit(RenderRegistry& registry, std::string job_id) {
  auto slot = registry.slot.lock();
  if (!slot)
    return fail(kRenderRegistryUnavailable);
  **slot = RenderSlot{.job_id = job_id, .admitted = true, .cancelled = false, .process = nullptr};
  return RenderAdmission(registry, std::move(job_id));
}

RenderAdmission::RenderAdmission(RenderAdmission&& other) noexcept
    : registry_(other.registry_), job_id_(std::exchange(other.job_id_, std::string())) {}

RenderAdmission::~RenderAdmission() {
  if (job_id_.empty())
    return;
  auto slot = registry_->slot.lock();
  if (slot && (*slot)->admitted && (*slot)->job_id == job_id_)
    empty_slot(**slot);
}

namespace {

// Takes the process of one run out of the slot again however the run ends, so the runner's
// handle is the last one and dropping it kills what is left of the group and reaps it.
class SlotRun {
public:
  SlotRun(RenderRegistry& registry, std::shared_ptr<process::Child> process)
      : registry_(&registry), process_(std::move(process)) {}
  SlotRun(const SlotRun&) = delete;
  SlotRun& operator=(const SlotRun&) = delete;
  ~SlotRun() {
    auto slot = registry_->slot.lock();
    if (!slot || (*slot)->process != process_)
      return;
    (*slot)->process.reset();
    if (!(*slot)->admitted)
      empty_slot(**slot);
  }

  const process::Child& process() const { return *process_; }
  bool holds(const RenderSlot& slot) const { return slot.process == process_; }

private:
  RenderRegistry* registry_;
  std::shared_ptr<process::Child> process_;
};

} // namespace

Status run_ffmpeg_job(RenderRegistry& registry, std::string_view job_id, process::Command command) {
  {
    auto slot = registry.slot.lock();
    if (!slot)
      return fail(kRenderRegistryUnavailable);
    if ((*slot)->admitted && (*slot)->job_id == job_id && (*slot)->cancelled)
      return fail(kRenderCancelled);
  }

  auto spawned = process::spawn(shell::supervised_media_run(std::move(command)));
  if (!spawned)
    return fail(kFfmpegCannotStart);
  auto running = std::make_shared<process::Child>(std::move(*spawned));

  {
    auto slot = registry.slot.lock();
    if (!slot)
      return fail(kRenderRegistryUnavailable);
    RenderSlot& held = **slot;
    const bool ours = held.admitted && held.job_id == job_id;
    // A cancel that came while the process was starting found nothing to kill.
    if (ours && held.cancelled)
      return fail(kRenderCancelled);
    if (!ours) {
      held = RenderSlot{
          .job_id = std::string(job_id), .admitted = false, .cancelled = false, .process = {}};
    }
    held.process = running;
  }
  const SlotRun run(registry, std::move(running));

  for (;;) {
    {
      auto slot = registry.slot.lock();
      if (!slot)
        return fail(kRenderRegistryUnavailable);
      if ((*slot)->cancelled || !run.holds(**slot))
        return fail(kRenderCancelled);
    }
    auto status = run.process().wait_for(kRenderLookInterval);
    if (!status)
      return fail(kFfmpegStatusUnreadable);
    if (!*status)
      continue;
    // Killed by a cancel in the instant between the last look and the end of the process.
    {
      auto slot = registry.slot.lock();
      if (slot && (*slot)->cancelled && run.holds(**slot))
        return fail(kRenderCancelled);
    }
    if (!(*status)->success())
      return fail(kFfmpegFailed);
    return {};
  }
}

bool cancel_render_job(RenderRegistry& registry, std::string_view job_id) {
  auto slot = registry.slot.lock();
  if (!slot)
    return false;
  RenderSlot& held = **slot;
  if (held.job_id.empty() || held.job_id != job_id)
    return false;
  held.cancelled = true;
  if (held.process) {
    // A process that has already ended is no failure; any other is ignored too: the runner sees
    // the mark at its next look.
    (void)held.process->kill();
  }
  return true;
}

} // namespace kavro::ai
