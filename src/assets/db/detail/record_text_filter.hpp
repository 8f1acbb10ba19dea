#pragma once

// The free-text name test of asset records without parsing them, as an SQL function of the asset
// connection: record_name_holds(data, text).
//
// The search itself is `lower(json_extract(data,'$.name')) LIKE '%'||lower(text)||'%'`, and
// parsing every record for its name is what makes it slow. record_name_holds reads the record
// text up to its first top-level "name" member and answers 1 or 0 exactly as that test would,
// when it can be sure: the name is a string without escapes, every top-level key before it is
// free of escapes, and `text` holds no LIKE wildcard (% or _) and no NUL (which ends a LIKE
// pattern); the search is then the ASCII-folded text within the name's bytes, as LIKE folds
// them. Otherwise it answers NULL, and the caller falls back on SQLite's own test:
// `coalesce(record_name_holds(data, text), <the test>)`.
// NULL in either argument gives NULL too.

#include "assets/db/sqlite.hpp"

namespace kavro::assets::sqlite {

DbStatus register_record_text_filter(Database& db);

} // namespace kavro::assets::sqlite
