/*
 * Shared helpers that turn database rows into JSON documents and back for campaigns and publish
 * tasks. Single documents go through select_text and read_document, where damage is an error;
 * lists go through select_texts and parsed_documents, where a text that does not parse is skipped.
 * Database helpers return the database layer's own errors, which callers wrap with
 * publish_db_error.
 */
#include "publish/detail/publish_records.hpp"

#include "assets/db/asset.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/text/utf8.hpp"

#include <vector>

namespace kavro::publish {

namespace sqlite = assets::sqlite;

namespace {
constexpr std::string_view kInvalidUtf8Column = "invalid UTF-8 sequence in column 0";
} // namespace

Error publish_db_error(const sqlite::DbError& error) {
  return Error(std::string(kPublishDbErrorPrefix) + error.message);
}

Result<json::Value> read_document(std::string_view text, std::string_view damaged) {
  auto document = json::parse(text);
  if (!document)
    return fail(damaged);
  // After this step callers can set keys on the result: `null` becomes `{}`, while `[1]` or `5` is
  // refused below.
  if (document->is_null())
    return json::Value::object();
  if (!document->is_object())
    return fail(damaged);
  return std::move(*document);
}

std::string write_document(const json::Value& document) {
  return json::write_compact_sorted(document);
}

sqlite::DbResult<std::string> select_text(sqlite::Database& db, std::string_view sql,
                                          std::string_view key) {
  auto row = db.query_row(sql, key);
  if (!row)
    return sqlite::db_fail(std::move(row.error()));
  return row->text(0);
}

sqlite::DbResult<std::vector<std::string>> select_texts(sqlite::Statement& statement) {
  // Gathered locally, so a failure part way answers the error and no partial list.
  std::vector<std::string> texts;
  auto walked = statement.for_each_row([&](const sqlite::Statement& row) -> sqlite::DbStatus {
    auto text = row.text(0);
    if (!text)
      return sqlite::db_fail(std::move(text.error()));
    // A stored text the database cannot vouch for is a fault of the store, not of one document.
    if (!text::is_valid_utf8(*text))
      return sqlite::db_fail(sqlite::DbError{0, std::string(kInvalidUtf8Column)});
    texts.push_back(std::move(*text));
    return {};
  });
  if (!walked)
    return sqlite::db_fail(std::move(walked.error()));
  return texts;
}

// One damaged row must not hide the others: of three texts with one broken, two are listed.
json::Value parsed_documents(const std::vector<std::string>& texts) {
  json::Value list = json::Value::array();
  for (const std::string& text : texts) {
    if (auto value = json::parse(text))
      list.push_back(assets::with_sorted_keys(*value));
  }
  return list;
}

// Missing, null and non-text members all read as empty, so callers cannot tell them apart.
std::string text_member(const json::Value& document, std::string_view key) {
  if (!document.is_object())
    return {};
  auto found = document.find(key);
  if (found == document.end() || !found->is_string())
    return {};
  return found->get<std::string>();
}

} // namespace kavro::publish
