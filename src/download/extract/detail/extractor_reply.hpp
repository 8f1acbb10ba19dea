#pragma once

// What the link extractor's child answers: its whole standard output as one JSON reply, judged
// with its exit code. Success hands back the reply's `result`; a failure becomes one text: the
// bare code for INVALID_URL and URL_BLOCKED, else the code and the reply's five details.

#include "core/json/value.hpp"
#include "core/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace kavro::download {

inline constexpr std::size_t kMaxExtractorReplyBytes = 8'000'000;
inline constexpr std::string_view kExtractorFailed = "EXTRACTOR_FAILED";
inline constexpr std::string_view kReplyTooLarge = "RESOLVE_FAILED: 媒体信息过大";
inline constexpr std::string_view kReplyInvalid = "RESOLVE_FAILED: 解析引擎响应无效";

// The failure text of a failed reply (any JSON value).
std::string extractor_failure_text(const json::Value& reply);

// The result of a finished run, or its failure text, checked in this order: size, JSON, then
// the exit code and `ok`.
Result<json::Value> read_extractor_reply(std::string_view output, int exit_code);

} // namespace kavro::download
