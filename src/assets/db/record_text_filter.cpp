/*
 * Searches a record's raw JSON text for the sought text, so that a row answered 0 costs no JSON
 * parsing. The SQL callback turns its second argument into a Needle, leaves it with SQLite as
 * auxiliary data and picks it up again for later rows. A 1 means only "perhaps", since the hit may
 * lie in a key or another member, so the exact name test has to follow.
 */
#include "assets/db/record_text_filter.hpp"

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
    // The last byte is left out, or a mismatch ending on it would shift by zero and never advance.
    // For "clip" the shifts are c 3, l 2, i 1 and 4 for other bytes, p included; a repeated byte
    // keeps its rightmost, smallest shift.
    for (std::size_t i = 0; i + 1 < folded_.size(); ++i)
      shift_[static_cast<unsigned char>(folded_[i])] = folded_.size() - 1 - i;
  }

  bool may_be_in(std::string_view record) const {
    if (undecidable_ || record.find('\\') != record.npos)
      return true;
    const std::size_t n = folded_.size();
    // Must come before the loop: an empty needle has no last byte and only zero shifts.
    if (n == 0)
      return true;
    // Seeking "clip" in "my clip", the window at 0 ends on c and shifts by 3; the window at 3 ends
    // on p and matches.
    for (std::size_t at = 0; at + n <= record.size();) {
      const auto last = fold(static_cast<unsigned char>(record[at + n - 1]));
      if (last == static_cast<unsigned char>(folded_[n - 1]) && matches_at(record, at))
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

// The value's UTF-8 text; nothing when SQLite could not make it (out of memory).
std::optional<std::string_view> text_of(sqlite3_value* value) {
  // The text is fetched before its byte count, so that the count is that of the UTF-8 form.
  const auto* text = sqlite3_value_text(value);
  if (text == nullptr)
    return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(text),
                          static_cast<std::size_t>(sqlite3_value_bytes(value)));
}

void record_may_hold(sqlite3_context* context, int, sqlite3_value** values) {
  // NULL is answered first because text_of would report it as out of memory.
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
  sqlite3_result_int(context, needle->may_be_in(*record) ? 1 : 0);
  // Handed over last: SQLite may free it within this call when it cannot keep it.
  if (made)
    sqlite3_set_auxdata(context, 1, made.release(),
                        [](void* held) { delete static_cast<Needle*>(held); });
}

} // namespace

DbStatus register_record_text_filter(Database& db) {
  const int code = sqlite3_create_function_v2(db.handle(), "record_may_hold", 2,
                                              SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                              nullptr, record_may_hold, nullptr, nullptr, nullptr);
  if (code != SQLITE_OK)
    return db_fail(db.last_error());
  return {};
}

} // namespace kavro::assets::sqlite
