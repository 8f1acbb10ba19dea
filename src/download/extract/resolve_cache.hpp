#pragma once

// The resolve cache: every `Selection` the last parses offered, by `selectionId`, in memory for
// the life of its download service. The parse of the extractor's formats is its only writer and
// holds the lock for the whole parse; it empties the map before it could pass 2048 entries, so an
// id stays usable until a later parse starts on a full cache. Entries have no age of their own.

#include "core/poisonable_mutex.hpp"
#include "core/result.hpp"
#include "download/state/selection.hpp"

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace kavro::download {

inline constexpr std::string_view kResolveFailed = "RESOLVE_FAILED";
inline constexpr std::string_view kSelectionExpired = "RESOLVE_FAILED: 解析结果已过期，请重新解析";
// A parse stores at most this many formats; it empties a cache holding more than
// kResolveCacheCapacity - kMaxFormatsPerParse entries first.
inline constexpr std::size_t kMaxFormatsPerParse = 80;
inline constexpr std::size_t kResolveCacheCapacity = 2048;

using SelectionMap = std::map<std::string, Selection, std::less<>>;

class ResolveCache {
public:
  // The lock a parse holds from its first step to its last.
  Result<Poisonable<SelectionMap>::Guard> lock_for_parse();

  // A copy of the entry stored under exactly `selection_id` (no case folding).
  Result<Selection> lookup(std::string_view selection_id);

  // Sets the thumbnail of the named entries; an unusable lock or a missing entry is skipped.
  void set_thumbnail(const std::vector<std::string>& selection_ids, const std::string& path);

private:
  Poisonable<SelectionMap> entries_;
};

Result<Selection> lookup_resolved_selection(std::string_view selection_id, ResolveCache& cache);

} // namespace kavro::download
