#include "assets/db/detail/record_text_filter.hpp"

#include <array>
#include <memory>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <string_view>

namespace kavro::assets::sqlite {
namespace {

constexpr unsigned char fold(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Horspool's search over ASCII-folded bytes, prepared once per statement: SQLite keeps it with the
// bound parameter.
class Needle {
public:
  explicit Needle(std::string_view text) : undecidable_(text.find_first_of("%_") != text.npos) {
    folded_.reserve(text.size());
    for (char c : text)
      folded_.push_back(static_cast<char>(fold(static_cast<unsigned char>(c))));
    shift_.fill(folded_.size());
    for (std::size_t i = 0; i + 1 < folded_.size(); ++i)
      shift_[static_cast<unsigned char>(folded_[i])] = folded_.size() - 1 - i;
  }

  // Whether the folded text occurs in `name`; a wildcard in the text leaves it undecided.
  std::optional<bool> occurs_in(std::string_view name) const {
    if (undecidable_)
      return std::nullopt;
    const std::size_t n = folded_.size();
    if (n == 0)
      return true;
    for (std::size_t at = 0; at + n <= name.size();) {
      const auto last = fold(static_cast<unsigned char>(name[at + n - 1]));
      if (last == static_cast<unsigned char>(folded_[n - 1]) && matches_at(name, at))
        return true;
      at += shift_[last];
    }
    return false;
  }

private:
  bool matches_at(std::string_view record, std::size_t at) const {
    for (std::size_t i = 0; i + 1 < folded_.size(); ++i) {
      if (fold(static_cast<unsigned char>(record[at + i])) !=
          static_cast<unsigned char>(folded_[i]))
        return false;
    }
    return true;
  }

  bool undecidable_;
  std::string folded_;
  std::array<std::size_t, 256> shift_{};
};

// A forward reader of one JSON text that finds the top-level "name" member without building any
// value. It only answers when the answer is certain: the text is one object, every top-level key
// is free of escapes (an escaped key could spell "name"), "name" occurs once and is a string
// without escapes (its bytes are then its value). Anything else is left to SQLite's own reading.
class TopLevelName {
public:
  explicit TopLevelName(std::string_view text) : text_(text) {}

  std::optional<std::string_view> find() {
    std::optional<std::string_view> name;
    skip_blanks();
    if (!take('{'))
      return std::nullopt;
    skip_blanks();
    if (take('}'))
      return ended() ? name : std::nullopt;
    while (true) {
      skip_blanks();
      const auto key = plain_string();
      skip_blanks();
      if (!key || !take(':'))
        return std::nullopt;
      skip_blanks();
      if (*key == "name") {
        const auto value = plain_string();
        if (name || !value)
          return std::nullopt;
        name = value;
      } else if (!skip_value()) {
        return std::nullopt;
      }
      skip_blanks();
      if (take(','))
        continue;
      if (take('}'))
        return ended() && name ? name : std::nullopt;
      return std::nullopt;
    }
  }

private:
  static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool ends_word(char c) { return c == ',' || c == '}' || is_blank(c); }

  bool take(char c) {
    if (at_ >= text_.size() || text_[at_] != c)
      return false;
    ++at_;
    return true;
  }

  void skip_blanks() {
    while (at_ < text_.size() && is_blank(text_[at_]))
      ++at_;
  }

  bool ended() {
    skip_blanks();
    return at_ == text_.size();
  }

  // A string at the position whose content has no escape; nothing for any other string.
  std::optional<std::string_view> plain_string() {
    if (!take('"'))
      return std::nullopt;
    const std::size_t begin = at_;
    std::size_t close = begin;
    while (close < text_.size() && text_[close] != '"' && text_[close] != '\\')
      ++close;
    if (close == text_.size() || text_[close] != '"')
      return std::nullopt;
    at_ = close + 1;
    return text_.substr(begin, close - begin);
  }

  // Steps over any string, with its escapes.
  bool skip_string() {
    ++at_;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '\\')
        ++at_;
      else if (c == '"')
        return true;
    }
    return false;
  }

  // Steps over one value: a string, a nested object or array (brackets counted, strings
  // stepped over), or a bare word up to the next separator. Its validity is SQLite's concern
  // only when this reader cannot answer.
  bool skip_value() {
    if (at_ >= text_.size())
      return false;
    if (text_[at_] == '"')
      return skip_string();
    if (text_[at_] == '{' || text_[at_] == '[') {
      std::size_t depth = 0;
      while (at_ < text_.size()) {
        const char c = text_[at_];
        if (c == '"') {
          if (!skip_string())
            return false;
          continue;
        }
        ++at_;
        if (c == '{' || c == '[')
          ++depth;
        else if ((c == '}' || c == ']') && --depth == 0)
          return true;
      }
      return false;
    }
    const std::size_t begin = at_;
    while (at_ < text_.size() && !ends_word(text_[at_]))
      ++at_;
    return at_ > begin;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// The value's UTF-8 text; nothing when SQLite could not make it (out of memory).
std::optional<std::string_view> text_of(sqlite3_value* value) {
  const auto* text = sqlite3_value_text(value);
  if (text == nullptr)
    return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(text),
                          static_cast<std::size_t>(sqlite3_value_bytes(value)));
}

void record_name_holds(sqlite3_context* context, int, sqlite3_value** values) {
  if (sqlite3_value_type(values[0]) == SQLITE_NULL ||
      sqlite3_value_type(values[1]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  std::unique_ptr<Needle> made;
  const auto* needle = static_cast<const Needle*>(sqlite3_get_auxdata(context, 1));
  if (needle == nullptr) {
    const auto text = text_of(values[1]);
    if (!text) {
      sqlite3_result_error_nomem(context);
      return;
    }
    made = std::make_unique<Needle>(*text);
    needle = made.get();
  }
  const auto record = text_of(values[0]);
  if (!record) {
    sqlite3_result_error_nomem(context);
    return;
  }
  std::optional<bool> holds;
  if (const auto name = TopLevelName(*record).find())
    holds = needle->occurs_in(*name);
  if (holds)
    sqlite3_result_int(context, *holds ? 1 : 0);
  else
    sqlite3_result_null(context);
  // Handed over last: SQLite may free it within this call when it cannot keep it.
  if (made)
    sqlite3_set_auxdata(context, 1, made.release(),
                        [](void* held) { delete static_cast<Needle*>(held); });
}

} // namespace

DbStatus register_record_text_filter(Database& db) {
  const int code = sqlite3_create_function_v2(
      db.handle(), "record_name_holds", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
      nullptr, record_name_holds, nullptr, nullptr, nullptr);
  if (code != SQLITE_OK)
    return db_fail(db.last_error());
  return {};
}

} // namespace kavro::assets::sqlite
