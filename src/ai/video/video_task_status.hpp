#pragma once

// A submitted video task followed from its ticket alone (it may have been read back from a
// project after a restart): one status query of a native task, and the provider's cancel of any
// backend's task. Every address of the ticket is checked again before a key is sent to it.

#include "ai/records/video_task.hpp"
#include "ai/tasks/adapters.hpp"
#include "ai/tasks/mapped_task.hpp"
#include "ai/tasks/task_states.hpp"
#include "ai/transport/client.hpp"
#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kFalCancelUnconfirmed = "供应商取消请求未确认；任务可能继续计费";

// One status exchange of a native task, mapped by the adapter's vocabulary.
boost::asio::awaitable<Result<TaskState>>
query_video_task_status(const VideoAdapter& adapter, const VideoTicket& ticket,
                        const TransportSettings& settings);

// At most a status query and one cancel request (native); fal sends one PUT; the OpenAI and the
// synchronous backends have no cancel.
boost::asio::awaitable<Result<CancelOutcome>> cancel_video_task(const VideoBackend& backend,
                                                                const VideoTicket& ticket,
                                                                const TransportSettings& settings);

} // namespace kavro::ai
