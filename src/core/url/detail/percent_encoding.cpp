/*
 * Converts bytes to and from the percent-encoded text of URLs, one byte at a time and without
 * regard to the characters they form. is_in_encode_set decides which bytes are escaped and
 * append_percent_encoded applies that decision, while form encoding goes by its own list. Both
 * encoders share one escape writer, and no state is kept between calls.
 */
#include "core/url/detail/percent_encoding.hpp"

#include "core/text/hex.hpp"

namespace kavro::url {
namespace {

void append_escape(std::string& out, unsigned char byte) {
  static constexpr char kUpperDigits[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kUpperDigits[byte >> 4]);
  out.push_back(kUpperDigits[byte & 0x0F]);
}

bool is_ascii_alphanumeric(unsigned char byte) {
  return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
         (byte >= 'A' && byte <= 'Z');
}

} // namespace

bool is_in_encode_set(unsigned char byte, EncodeSet set) {
  // Being tested first, this escapes each byte of a non-ASCII UTF-8 character in every set, so the
  // lists below hold printable ASCII only.
  if (byte < 0x20 || byte > 0x7E)
    return true;
  const std::string_view c(reinterpret_cast<const char*>(&byte), 1);
  switch (set) {
  case EncodeSet::C0Control:
    return false;
  case EncodeSet::Fragment:
    return std::string_view(" \"<>`").find(c) != std::string_view::npos;
  case EncodeSet::Query:
    return std::string_view(" \"#<>").find(c) != std::string_view::npos;
  case EncodeSet::SpecialQuery:
    return std::string_view(" \"#<>'").find(c) != std::string_view::npos;
  case EncodeSet::Path:
    return std::string_view(" \"#<>?^`{}").find(c) != std::string_view::npos;
  case EncodeSet::Userinfo:
    return std::string_view(" \"#<>?`{}/:;=@[\\]^|").find(c) != std::string_view::npos;
  }
  return true;
}

void append_percent_encoded(std::string& out, std::string_view bytes, EncodeSet set) {
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // "%" is in none of the sets, so escapes already present survive: with Path, "a%20b c" becomes
    // "a%20b%20c".
    if (is_in_encode_set(byte, set)) {
      append_escape(out, byte);
    } else {
      out.push_back(c);
    }
  }
}

std::string percent_encode(std::string_view bytes, EncodeSet set) {
  std::string out;
  append_percent_encoded(out, bytes, set);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A malformed escape loses nothing: its "%" is copied alone and reading resumes at the next
    // character, so "%%41" gives "%A".
    if (text[i] == '%' && i + 2 < text.size()) {
      const auto high = text::hex_digit_value(text[i + 1]);
      const auto low = text::hex_digit_value(text[i + 2]);
      if (high && low) {
        out.push_back(static_cast<char>((*high << 4) | *low));
        // Decoded bytes are not scanned again: "%2541" becomes "%41", not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

void append_form_urlencoded(std::string& out, std::string_view bytes) {
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_ascii_alphanumeric(byte) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // Unlike the sets above, this also turns "%" into "%25".
      append_escape(out, byte);
    }
  }
}

} // namespace kavro::url
