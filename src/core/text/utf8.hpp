#pragma once

// UTF-8 text as the rest of the system's peers see it: strict validation, lossy decoding that
// replaces each maximal invalid subsequence with one U+FFFD (the substitution every Unicode-aware
// peer uses, so texts compare equal across programs), Unicode White_Space trimming, and
// scalar-aware counting and truncation. All functions take bytes in a std::string_view.

#include <cstddef>
#include <string>
#include <string_view>

namespace kavro::text {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// One step of decoding: the scalar at a position, or an invalid subsequence.
struct DecodedScalar {
  char32_t scalar = kReplacementCharacter; // U+FFFD when !valid
  std::size_t length = 0;                  // bytes consumed; >= 1 unless at the end
  bool valid = false;
};

// Decodes the scalar that starts at `position` (which must be < bytes.size()). An invalid
// sequence consumes its maximal valid prefix (at least one byte), so that decoding resumes at the
// byte that broke it: overlongs, surrogates, values above U+10FFFF and truncated sequences are
// all refused.
DecodedScalar decode_scalar(std::string_view bytes, std::size_t position);

// Appends the UTF-8 form of `scalar`; a surrogate or a value above U+10FFFF appends U+FFFD.
void append_utf8(std::string& out, char32_t scalar);

bool is_valid_utf8(std::string_view bytes);

// Length of the longest prefix that is valid UTF-8 (bytes.size() when all of it is).
std::size_t valid_utf8_prefix_length(std::string_view bytes);

// Valid UTF-8 unchanged; otherwise each maximal invalid subsequence becomes one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// The Unicode White_Space property.
bool is_white_space(char32_t scalar);

// Removal of White_Space scalars from the ends. A byte that is not part of a valid white space
// scalar stops the trimming, so invalid input is never split inside a sequence.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// True when the text holds nothing but White_Space (or nothing at all).
inline bool is_blank(std::string_view text) {
  return trim(text).empty();
}

// Number of Unicode scalars; in invalid input each maximal invalid subsequence counts as one, as
// it does after lossy decoding.
std::size_t scalar_count(std::string_view text);

// The longest prefix of at most `max_scalars` scalars (counted as by scalar_count).
std::string_view truncate_to_scalars(std::string_view text, std::size_t max_scalars);

// The longest prefix of at most `max_bytes` bytes that does not end inside a scalar.
std::string_view truncate_to_bytes(std::string_view text, std::size_t max_bytes);

} // namespace kavro::text
