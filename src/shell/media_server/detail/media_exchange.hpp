#pragma once

// A request to the local media schemes as the handlers see it, and the response they build.
// The handlers read nothing but the method, the host, the target and the Range header, and set
// no headers but Content-Type, Accept-Ranges, Content-Length and Content-Range.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavro::shell::media {

// The most content one response carries (32 MiB); larger files are read through ranges.
inline constexpr std::uint64_t kRangeLimit = 33554432;

inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
inline constexpr std::string_view kMethodNotAllowed = "method not allowed";
inline constexpr std::string_view kInvalidMediaRequest = "invalid media request";
inline constexpr std::string_view kNotFound = "not found";
inline constexpr std::string_view kUseByteRanges = "use byte ranges";
inline constexpr std::string_view kMediaReadFailed = "media read failed";

struct MediaRequest {
  std::string method;
  // The Host without its port; none when the request named no host.
  std::optional<std::string> host;
  // The request target as sent: path and, when present, "?" and the query.
  std::string target;
  std::optional<std::string> range;

  [[nodiscard]] bool is_head() const { return method == "HEAD"; }
};

struct MediaResponse {
  int status = 200;
  // In the order they are sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // Empty for HEAD; Content-Length then still tells what a GET would carry.
  std::string body;

  // The value of a header, or none.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// `status` with Content-Type "text/plain; charset=utf-8" and `text` as the body.
MediaResponse text_reply(int status, std::string_view text);

} // namespace kavro::shell::media
