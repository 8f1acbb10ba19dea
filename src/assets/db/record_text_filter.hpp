#pragma once

// A cheap first test for free-text search over asset records, as an SQL function of the asset
// connection: record_may_hold(data, text).
//
// The search itself is `lower(json_extract(data,'$.name')) LIKE '%'||lower(text)||'%'`, and
// parsing every record for its name is what makes it slow. A JSON text without a backslash holds
// each of its strings verbatim, so a name that matches puts a match into the record text too.
// record_may_hold is true when the record text holds a backslash, when `text` holds a LIKE
// wildcard (% or _, which a plain search cannot decide), or when `text` occurs in `data` with
// ASCII letters folded, as LIKE folds them; false otherwise, and the record cannot match. NULL in
// either gives NULL, as LIKE does.

#include "assets/db/sqlite.hpp"

namespace kavro::assets::sqlite {

DbStatus register_record_text_filter(Database& db);

} // namespace kavro::assets::sqlite
