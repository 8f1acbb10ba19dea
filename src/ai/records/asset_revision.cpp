/*
 * Appends a revision to the caller's string in the shared compact document layout.
 */
#include "ai/records/asset_revision.hpp"

#include "ai/records/document_json.hpp"

namespace kavro::ai {

void write_asset_revision_compact(const AssetRevision& revision, std::string& out) {
  append_compact(revision, out);
}

} // namespace kavro::ai
