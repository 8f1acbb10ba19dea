#pragma once

// What every publish record shares: the database failure text, and the reading and writing of
// the stored documents. Publish records are generic JSON objects: an operation changes only the
// keys it names, keys nobody here knows survive, and each document is written compactly with its
// keys in ascending byte order.

#include "assets/db/sqlite.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kavro::publish {

inline constexpr std::string_view kPublishDbErrorPrefix = "本地发布记录操作失败：";

// "本地发布记录操作失败：" followed by the database layer's description.
Error publish_db_error(const assets::sqlite::DbError& error);

// A stored document as an object: JSON null counts as an empty object; text that is not JSON,
// or JSON that is neither an object nor null (no key could be set on it), answers `damaged`.
Result<json::Value> read_document(std::string_view text, std::string_view damaged);

// The stored form of a document.
std::string write_document(const json::Value& document);

// The first column of the one row `sql` finds for `key`, as text; no row fails with the
// database layer's no-row text.
assets::sqlite::DbResult<std::string> select_text(assets::sqlite::Database& db,
                                                  std::string_view sql, std::string_view key);

// Every row's first column as text; a value that is not text, or not valid UTF-8, fails.
assets::sqlite::DbResult<std::vector<std::string>>
select_texts(assets::sqlite::Statement& statement);

// The texts that parse as JSON, as an array in their order with every object's keys in byte
// order (as the program's objects keep them); the others are left out silently.
json::Value parsed_documents(const std::vector<std::string>& texts);

// The text member `key` of a document, or the empty text when it is missing or not text.
std::string text_member(const json::Value& document, std::string_view key);

} // namespace kavro::publish
