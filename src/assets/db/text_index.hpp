#pragma once

// The index of asset names and tag names that narrows the free text of the asset query: an FTS5
// table with the trigram tokenizer, one row per asset under the asset's rowid, over a view of each
// asset's name and tag names, holding no copy of them. The index only ever narrows: the query's
// own test still decides every row the index offers, so an answer is the same with the index as
// without it, as long as every row that matches is offered.
//
// Triggers on `assets` and `tags` carry every write of a name or a tag into the index, whoever
// writes (this program, an earlier version of it, any other program on the file), so an index
// copied along with its tables (the backup, put back) stays in step. An opening checks that the
// index is there in its current form and that its terms are those of the names and tags, and
// rebuilds it otherwise rather than trusting it.

#include "assets/db/sqlite.hpp"
#include "core/result.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::assets {

// The index present and in step with the library's names and tags; built or rebuilt, in one
// transaction, when it is missing, of another form, damaged or out of step. Every failure of a
// statement is `asset_db_error`.
Status ensure_text_index(sqlite::Database& db);

// The FTS5 query that offers every asset whose name or tags could match the free text `text`
// (the LIKE pattern '%' text '%', ASCII letters folded): trigrams that cover each run of at least
// three characters between the wildcards "%" and "_", all of them required. Nothing when the index
// cannot narrow the text: no such run, a text that LIKE and the tokenizer could read as different
// characters, or a pattern longer than `like_pattern_limit`, which fails the LIKE itself.
std::optional<std::string> text_index_match(std::string_view text, std::size_t like_pattern_limit);

} // namespace kavro::assets
