#pragma once

// The request headers a resolved format needs, by the exact text of its media URL: a job's
// runner registers them before its first request and removes them when the run ends; every
// media request looks its own URL up. One table per download service, behind its own lock; a
// holder that failed leaves it unusable ("下载请求忙") rather than half-changed.

#include "core/http/header.hpp"
#include "core/poisonable_mutex.hpp"
#include "core/result.hpp"

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace kavro::download {

inline constexpr std::string_view kRequestRegistryBusy = "下载请求忙";

class RequestHeaderRegistry {
public:
  // Replaces an existing entry of the same URL.
  Status insert(std::string url, http::Headers headers);
  // A copy of the entry's headers; none registered is an empty list.
  Result<http::Headers> lookup(std::string_view url);
  // Leaves the table unchanged, and says nothing, when it is unusable.
  void remove(std::string_view url);

private:
  Poisonable<std::map<std::string, http::Headers, std::less<>>> entries_;
};

} // namespace kavro::download
