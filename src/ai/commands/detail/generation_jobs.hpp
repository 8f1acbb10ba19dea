#pragma once

// Image and voice-over generations as jobs under an id the front end chose: each runs as a task
// of its own whose handle the registry of generations in the environment's job tables keeps, so
// that a cancel can abort it at its next waiting point; the cancel also reaches the video jobs,
// the asynchronous image and audio tasks and the running render of the same tables, all kept
// under the same kind of id.

#include "ai/records/asset_revision.hpp"
#include "ai/studio/service_environment.hpp"
#include "core/result.hpp"
#include "shell/commands/job_registration.hpp"

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kImageJobCancelled = "图片任务已取消";
inline constexpr std::string_view kSpeechJobCancelled = "配音任务已取消";
inline constexpr std::string_view kInvalidJobId = "无效的任务 ID";

enum class GenerationKind { image, speech };

// Starts `generation` as a task of its own, registers it under the job id (and tells
// `registration`, so that a cancel sent after the command looks only now), waits for it and
// answers its result. An aborted or failed task answers the kind's cancel text; a failed one's
// cause goes to `log` and its own registration is removed.
boost::asio::awaitable<Result<AssetRevision>>
run_generation_job(std::string job_id, GenerationKind kind,
                   boost::asio::awaitable<Result<AssetRevision>> generation,
                   std::function<void(std::string_view)> log, AiJobRegistry& registry,
                   shell::JobRegistration registration);

// The steps of a cancel, in order, all in `jobs`: the video jobs, the asynchronous tasks, the
// generations (whose task is aborted once the render has been asked), the render. True when any
// of them found the job.
Result<bool> cancel_ai_job(std::string_view job_id, AiJobTables& jobs);

} // namespace kavro::ai
