#pragma once

// Server-sent events of a streamed text reply: a bounded decoder that cuts the body into
// events (each the JSON value of its data lines) and the text delta each protocol's event adds.

#include "ai/transport/detail/errors.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavro::ai {

inline constexpr std::size_t kMaxSsePendingBytes = 524288;
inline constexpr std::uint64_t kMaxSseTotalBytes = 2097152;
inline constexpr std::size_t kMaxSseEventsPerChunk = 1024;

inline constexpr AiMessage kSseTooLarge{AiErrorCode::response_schema_unsupported,
                                        "SSE响应超过安全上限"};
inline constexpr AiMessage kSseBadEncoding{AiErrorCode::response_schema_unsupported, "SSE编码无效"};
inline constexpr AiMessage kSseBadJson{AiErrorCode::response_schema_unsupported,
                                       "SSE事件不是有效JSON"};
inline constexpr AiMessage kSseTruncated{AiErrorCode::response_schema_unsupported, "SSE响应被截断"};
inline constexpr AiMessage kSseNoText{AiErrorCode::response_schema_unsupported, "SSE未返回文本"};
inline constexpr AiMessage kSseUpstreamError{AiErrorCode::upstream_error,
                                             "流式服务返回错误，详情已隐藏"};
inline constexpr std::string_view kSseTooManyEvents = "SSE事件数量超过限制";

// One reply's decoder. An event ends at the first blank line, LF LF or CR LF CR LF, whichever
// comes first. The search resumes where the previous one stopped, so tiny chunks stay linear.
class SseDecoder {
public:
  // The events the chunk completed, in stream order; after an error the decoder is spent.
  Result<std::vector<json::Value>> feed(std::string_view chunk);
  // At the end of the body: only white space may be left over.
  Status finish() const;

  std::uint64_t total() const { return total_; }
  std::size_t pending_size() const { return buffer_.size() - start_; }

private:
  std::string buffer_;
  // Bytes of buffer_ already cut into events.
  std::size_t start_ = 0;
  // Where the delimiter search resumes.
  std::size_t scan_ = 0;
  std::uint64_t total_ = 0;
};

Result<std::vector<json::Value>> feed_sse_chunk(SseDecoder& decoder, std::string_view chunk);
Status finish_sse_stream(const SseDecoder& decoder);

// The text one event adds (possibly empty), or the hidden-detail error for an error event.
Result<std::string> extract_stream_delta(std::string_view protocol, const json::Value& event);

// The answer of one streamed text call, put together from the body's chunks as they arrive:
// each chunk's events decoded and their texts appended. After an error it is spent.
class StreamedText {
public:
  explicit StreamedText(std::string protocol) : protocol_(std::move(protocol)) {}

  Status feed(std::string_view chunk);
  // After the last chunk: the whole text, or why there is none (a cut stream, only blanks).
  Result<std::string> finish();

private:
  std::string protocol_;
  SseDecoder decoder_;
  std::string answer_;
};

} // namespace kavro::ai
