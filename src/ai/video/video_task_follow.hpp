#pragma once

// The two provider exchanges of a waiting video job, by backend kind: the task's state, and the
// finished video fetched into a destination file. A synchronous task was finished at submission:
// its state and its video come from the file the submission stored, and no provider is asked.

#include "ai/records/video_task.hpp"
#include "ai/video/adapters.hpp"
#include "ai/video/task_states.hpp"
#include "ai/video/video_submit.hpp"
#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <filesystem>

namespace kavro::ai {

boost::asio::awaitable<Result<TaskState>> query_backend_task_state(const VideoBackend& backend,
                                                                   const VideoTicket& ticket,
                                                                   const VideoCallContext& context);

boost::asio::awaitable<Status> fetch_backend_video(const VideoBackend& backend,
                                                   const VideoTicket& ticket,
                                                   const std::filesystem::path& destination,
                                                   const VideoCallContext& context);

} // namespace kavro::ai
