// A video provider's replies as ai_generate_video reads them, for every adapter: the submission
// reply's task ticket, the status reply's state, the finished task's video address and a video
// returned inline, through the native readers, and the same replies of the OpenAI video API and
// of fal's queue through theirs. The first byte picks the adapter; for the user-mapped adapter
// the next line is the mapping's id, status and result pointer.

#include "ai/records/generic_video_config.hpp"
#include "ai/tasks/adapters.hpp"
#include "ai/tasks/task_states.hpp"
#include "ai/video/detail/submission_replies.hpp"
#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "invariant.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace kavro;
using namespace kavro::ai;

// The hosted protocols come last, so that the seeds of the others keep their adapter.
constexpr std::array<std::string_view, 11> kAdapters = {
    "wan-video",     "ark-video",    "google-veo",    "google-omni",
    "luma-video",    "runway-video", "minimax-video", "kling-compatible",
    "generic-video", "openai-video", "fal-kling"};

constexpr std::string_view kBaseUrl = "https://video.test/v1/";

// The readers of the OpenAI video API's submission and status replies.
void read_openai_replies(const json::Value& reply) {
  static const OpenAiVideoAdapter adapter =
      *build_openai_video_adapter(kBaseUrl, "sk-fuzz", "sora-2");
  if (auto ticket = openai_submission_ticket(adapter, reply))
    KAVRO_FUZZ_CHECK(ticket->result_url == ticket->status_url + "/content");
  (void)openai_task_state(reply);
}

// The readers of fal's queue replies: the submission, the status and the result.
void read_fal_replies(const json::Value& reply) {
  static const FalKlingAdapter adapter =
      *build_fal_kling_adapter(kBaseUrl, "fal-fuzz", kFalKlingModel);
  if (auto ticket = fal_submission_ticket(adapter, reply))
    KAVRO_FUZZ_CHECK(!ticket->provider_job_id.empty() && !ticket->status_url.empty() &&
                     !ticket->result_url.empty());
  (void)fal_task_state(reply);
  (void)fal_result_url(reply);
}

constexpr std::string_view kMapping =
    R"({"submitEndpoint":"tasks","statusEndpoint":"tasks/{id}","cancelEndpoint":"tasks/{id}/cancel",)"
    R"("idPointer":"/id","statusPointer":"/status","resultPointer":"/video/url",)"
    R"("resultResponseType":"base64","modelField":"model","promptField":"prompt",)"
    R"("ratioField":"ratio","durationField":"duration"})";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1)
    return 0;
  const std::string_view id = kAdapters[data[0] % kAdapters.size()];
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (id == "openai-video" || id == "fal-kling") {
    auto reply = json::parse(body);
    if (!reply)
      return 0;
    if (id == "openai-video")
      read_openai_replies(*reply);
    else
      read_fal_replies(*reply);
    return 0;
  }
  std::optional<GenericVideoConfig> config;
  if (id == "generic-video") {
    const std::size_t line_end = body.find('\n');
    if (line_end == std::string_view::npos)
      return 0;
    static const GenericVideoConfig mapping = *json::read_record<GenericVideoConfig>(kMapping);
    config = mapping;
    config->id_pointer = config->status_pointer = config->result_pointer =
        std::string(body.substr(0, line_end));
    body.remove_prefix(line_end + 1);
  }
  auto adapter = build_video_adapter(kBaseUrl, "sk-fuzz", "model-1", id, std::move(config));
  if (!adapter)
    return 0;
  auto reply = json::parse(body);
  if (!reply)
    return 0;

  (void)native_submission_ticket(*adapter, *reply);
  (void)map_task_status(*adapter, *reply);
  (void)video_result_url(*adapter, *reply, "task-1");
  if (auto video = decode_inline_video_result(*adapter, *reply))
    KAVRO_FUZZ_CHECK(!video->empty() && video->size() <= kInlineResultLimit);
  return 0;
}
