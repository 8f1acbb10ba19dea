#include "assets/db/detail/record_text_filter.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kavro::assets::sqlite {
namespace {

constexpr unsigned char fold(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Horspool's search over ASCII-folded bytes, prepared once per statement: SQLite keeps it with the
// bound parameter.
class Needle {
public:
  // A NUL ends a LIKE pattern where it stands, so the test is SQLite's then too.
  explicit Needle(std::string_view text)
      : undecidable_(text.find_first_of(std::string_view("%_\0", 3)) != text.npos) {
    folded_.reserve(text.size());
    for (char c : text)
      folded_.push_back(static_cast<char>(fold(static_cast<unsigned char>(c))));
    shift_.fill(folded_.size());
    for (std::size_t i = 0; i + 1 < folded_.size(); ++i)
      shift_[static_cast<unsigned char>(folded_[i])] = folded_.size() - 1 - i;
  }

  // Whether the folded text occurs in `name`; a wildcard or a NUL in the text leaves it undecided.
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
// value, reading no further than that member. It only answers when the answer is certain: the
// text is an object, every top-level key before "name" is free of escapes (an escaped key could
// spell "name"), and "name" is a string without escapes (its bytes are then its value). SQLite's
// own reading takes the first "name" of an object too, whatever follows it. Anything else is left
// to that reading.
//
// What lies between the name and the end is not read: a record that is not well-formed JSON
// there would make SQLite's reading fail, but no such record can be stored, since the schema's
// index of display names, json_extract(data,'$.name'), is computed for every record written and
// fails the write of a text that is not well-formed JSON. The text must still end as an object
// ends, so that a text with anything after its object stays SQLite's to refuse.
class TopLevelName {
public:
  explicit TopLevelName(std::string_view text) : text_(text) {}

  std::optional<std::string_view> find() {
    skip_blanks();
    if (!take('{'))
      return std::nullopt;
    skip_blanks();
    if (take('}'))
      return std::nullopt;
    while (true) {
      skip_blanks();
      const auto key = plain_string();
      skip_blanks();
      if (!key || !take(':'))
        return std::nullopt;
      skip_blanks();
      if (*key == "name")
        return ends_as_object() ? plain_string() : std::nullopt;
      if (!skip_value())
        return std::nullopt;
      skip_blanks();
      if (!take(','))
        return std::nullopt;
    }
  }

private:
  static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool ends_word(char c) { return c == ',' || c == '}' || is_blank(c); }

  bool ends_as_object() const {
    const std::size_t last = text_.find_last_not_of(" \t\n\r");
    return last != std::string_view::npos && text_[last] == '}';
  }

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

  // The position of the first quote or backslash from `from` on, or the end. Most of a record is
  // the content of its strings, so the text is classified 64 bytes at a time into a mask with one
  // bit a byte that is a quote or a backslash; a search moves forward through the text, so the
  // mask of the block it stands in is kept for the next one.
  std::size_t quote_or_escape(std::size_t from) {
    while (from < text_.size()) {
      const std::size_t block = from / kBlock;
      if (block != masked_block_) {
        mask_ = special_bytes(block * kBlock);
        masked_block_ = block;
      }
      const std::uint64_t ahead = mask_ >> (from % kBlock);
      if (ahead != 0)
        return from + static_cast<std::size_t>(std::countr_zero(ahead));
      from = (block + 1) * kBlock;
    }
    return text_.size();
  }

  // One bit a byte of the 64 from `begin` (fewer at the end of the text, the rest clear) that is
  // a quote or a backslash.
  std::uint64_t special_bytes(std::size_t begin) const {
    const char* bytes = text_.data() + begin;
    std::array<char, kBlock> padded;
    if (text_.size() - begin < kBlock) {
      padded.fill(0);
      std::memcpy(padded.data(), bytes, text_.size() - begin);
      bytes = padded.data();
    }
    std::uint64_t mask = 0;
#if defined(__SSE2__)
    const __m128i quotes = _mm_set1_epi8('"');
    const __m128i escapes = _mm_set1_epi8('\\');
    for (std::size_t at = 0; at < kBlock; at += 16) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
      const __m128i hits =
          _mm_or_si128(_mm_cmpeq_epi8(chunk, quotes), _mm_cmpeq_epi8(chunk, escapes));
      mask |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(hits))) << at;
    }
#else
    // A byte equal to the one sought turns to zero under XOR; the top bit of each zero byte, and
    // of no other, gathered by a multiplication into the top byte.
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    const auto zero_bytes = [](std::uint64_t x) { return ~(((x & kLow7) + kLow7) | x | kLow7); };
    for (std::size_t at = 0; at < kBlock; at += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes + at, sizeof word);
      const std::uint64_t hits =
          zero_bytes(word ^ 0x2222222222222222ULL) | zero_bytes(word ^ 0x5C5C5C5C5C5C5C5CULL);
      mask |= (((hits >> 7) * 0x0102040810204080ULL) >> 56) << at;
    }
#endif
    return mask;
  }

  // A string at the position whose content has no escape; nothing for any other string.
  std::optional<std::string_view> plain_string() {
    if (!take('"'))
      return std::nullopt;
    const std::size_t begin = at_;
    const std::size_t close = quote_or_escape(begin);
    if (close == text_.size() || text_[close] != '"')
      return std::nullopt;
    at_ = close + 1;
    return text_.substr(begin, close - begin);
  }

  // Steps over any string, with its escapes.
  bool skip_string() {
    ++at_;
    for (;;) {
      at_ = quote_or_escape(at_);
      if (at_ == text_.size())
        return false;
      if (text_[at_] == '"') {
        ++at_;
        return true;
      }
      at_ += 2; // the backslash and the character it escapes
      if (at_ > text_.size())
        return false;
    }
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

  static constexpr std::size_t kBlock = 64;

  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t masked_block_ = static_cast<std::size_t>(-1);
  std::uint64_t mask_ = 0;
};

// The value's UTF-8 text; nothing when SQLite could not make it (out of memory).
std::optional<std::string_view> text_of(sqlite3_value* value) {
  const auto* text = sqlite3_value_text(value);
  if (text == nullptr)
    return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(text),
                          static_cast<std::size_t>(sqlite3_value_bytes(value)));
}

// A record's text as it lies in the row, without the copy that a terminating NUL costs: its bytes
// are the database's text encoding, UTF-8 for the library (a file of another encoding gives bytes
// the reader cannot read as a record, so SQLite decides). Nothing when SQLite could not make them.
std::optional<std::string_view> stored_bytes_of(sqlite3_value* value) {
  const void* bytes = sqlite3_value_blob(value);
  const auto size = static_cast<std::size_t>(sqlite3_value_bytes(value));
  if (bytes == nullptr)
    return size == 0 ? std::optional<std::string_view>(std::string_view()) : std::nullopt;
  return std::string_view(static_cast<const char*>(bytes), size);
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
  const auto record = stored_bytes_of(values[0]);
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
