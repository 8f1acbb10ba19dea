#pragma once

// One submitted task of a native adapter, described by its ticket: ask once for its state, fetch
// its finished image or audio, or ask the provider to stop it. Nothing is kept between calls and
// nothing is retried; a failure leaves the paid task at the provider as it is.

#include "ai/records/video_task.hpp"
#include "ai/tasks/adapters.hpp"
#include "ai/tasks/task_states.hpp"
#include "ai/transport/client.hpp"
#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavro::ai {

// What the provider answered a cancel: accepted, the task had already ended (nothing was sent),
// or no cancel exists for it.
enum class CancelOutcome { Requested, AlreadyCompleted, Unsupported };
using VideoCancelResult = CancelOutcome;

// "Requested", "AlreadyCompleted" or "Unsupported".
std::string_view cancel_outcome_name(CancelOutcome outcome);

inline constexpr std::string_view kPollMethodInvalid = "查询方法无效";
inline constexpr std::string_view kMediaTaskUrlInvalid = "媒体任务地址无效";
inline constexpr std::string_view kMediaTaskUnfinished = "媒体任务尚未完成";
inline constexpr std::string_view kAsyncImageNotPicture = "异步图片结果不是 PNG/JPEG";
inline constexpr std::string_view kAsyncAudioInvalid = "异步音频结果无效";
inline constexpr std::string_view kAsyncMediaDownloadFailed = "媒体下载失败，原任务已保留";
inline constexpr std::string_view kCancelMethodInvalid = "取消方法无效";
inline constexpr std::string_view kCancelUrlInvalid = "取消地址无效";
inline constexpr std::string_view kCancelUnconfirmed = "取消请求未确认，供应商可能继续计费";

inline constexpr std::uint64_t kAsyncMediaLimit = 26'214'400;

enum class AsyncMediaKind { image, audio };

boost::asio::awaitable<Result<TaskState>> poll_async_task(const VideoAdapter& adapter,
                                                          const VideoTicket& ticket,
                                                          const TransportSettings& settings);

boost::asio::awaitable<Result<std::string>>
fetch_async_task_result(const VideoAdapter& adapter, const VideoTicket& ticket, AsyncMediaKind kind,
                        const TransportSettings& settings);

boost::asio::awaitable<Result<CancelOutcome>> cancel_async_task(const VideoAdapter& adapter,
                                                                const VideoTicket& ticket,
                                                                const TransportSettings& settings);

// The cancel request itself, once the task is known to be running: the method, the ticket's
// cancel address on the connection's origin, the key, the optional body; the status decides.
boost::asio::awaitable<Result<CancelOutcome>>
send_cancel_request(const VideoAdapter& adapter, const VideoTicket& ticket, std::string_view method,
                    const TransportSettings& settings);

// PNG or JPEG for an image; for audio, anything but nothing or a web page.
Status check_async_media(std::string_view bytes, AsyncMediaKind kind);

} // namespace kavro::ai
