#include "download/net/detail/request_headers.hpp"

namespace kavro::download {

Status RequestHeaderRegistry::insert(std::string url, http::Headers headers) {
  try {
    auto guard = entries_.lock();
    if (!guard)
      return fail(kRequestRegistryBusy);
    (**guard).insert_or_assign(std::move(url), std::move(headers));
    return {};
  } catch (...) {
    return fail(kRequestRegistryBusy);
  }
}

Result<http::Headers> RequestHeaderRegistry::lookup(std::string_view url) {
  try {
    auto guard = entries_.lock();
    if (!guard)
      return fail(kRequestRegistryBusy);
    const auto found = (**guard).find(url);
    return found == (**guard).end() ? http::Headers() : found->second;
  } catch (...) {
    return fail(kRequestRegistryBusy);
  }
}

void RequestHeaderRegistry::remove(std::string_view url) {
  try {
    auto guard = entries_.lock();
    if (!guard)
      return;
    if (const auto found = (**guard).find(url); found != (**guard).end())
      (**guard).erase(found);
  } catch (...) {
    // An unusable table stays as it is; the entry goes with the process.
  }
}

} // namespace kavro::download
