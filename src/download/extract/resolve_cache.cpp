/*
 * Each access takes the one lock around the map; a lock that cannot be had becomes
 * `kResolveFailed`, except in the thumbnail update, which then does nothing.
 */
#include "download/extract/resolve_cache.hpp"

namespace kavro::download {

Result<Poisonable<SelectionMap>::Guard> ResolveCache::lock_for_parse() {
  auto guard = entries_.lock();
  if (!guard)
    return fail(kResolveFailed);
  return std::move(*guard);
}

Result<Selection> ResolveCache::lookup(std::string_view selection_id) {
  auto guard = entries_.lock();
  if (!guard)
    return fail(kResolveFailed);
  const auto found = (*guard)->find(selection_id);
  if (found == (*guard)->end())
    return fail(kSelectionExpired);
  // Copied while the guard lives, so the caller's selection outlasts a later emptying of the map.
  return found->second;
}

void ResolveCache::set_thumbnail(const std::vector<std::string>& selection_ids,
                                 const std::string& path) {
  auto guard = entries_.lock();
  if (!guard)
    return;
  for (const std::string& id : selection_ids) {
    // Looked up rather than indexed: `[]` would add an empty selection for an id already dropped.
    if (auto found = (*guard)->find(id); found != (*guard)->end())
      found->second.thumbnail = path;
  }
}

Result<Selection> lookup_resolved_selection(std::string_view selection_id, ResolveCache& cache) {
  return cache.lookup(selection_id);
}

} // namespace kavro::download
