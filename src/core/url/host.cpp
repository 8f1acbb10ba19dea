/*
 * Turns the host text of a URL into a Host with canonical text, using the IPv4 and IPv6 readers
 * and writers defined here. Bracketed input goes to the IPv6 reader, and a non-special host is
 * only checked and escaped. A special host is percent-decoded, checked and lower-cased before its
 * last label decides between IPv4 and domain; the label tests rely on that order. The first
 * problem found ends the parse with an error.
 */
#include "core/url/host.hpp"

#include "core/text/hex.hpp"
#include "core/url/detail/percent_encoding.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <optional>
#include <vector>

namespace kavro::url {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Code points that can never stand in a host of any scheme.
bool is_forbidden_host_byte(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' ||
         std::string_view(" #/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

// A domain additionally refuses controls, "%" and DEL.
bool is_forbidden_domain_byte(unsigned char c) {
  return is_forbidden_host_byte(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// Returns at least one label, so callers may use back() unchecked; "a..b" gives "a", "" and "b".
// The labels are views into `text`, which must outlive them.
std::vector<std::string_view> split_labels(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos)
      return parts;
    start = dot + 1;
  }
}

// One part of an IPv4 address: decimal, "0x"/"0X" hexadecimal or "0" octal. Large values
// saturate; they are out of range either way.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty())
    return std::nullopt;
  unsigned radix = 10;
  // The size test keeps a lone "0" decimal. A bare "0x" has no digits left for the loop and reads
  // as 0.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char c : part) {
    const auto digit = text::hex_digit_value(c);
    if (!digit || *digit >= radix)
      return std::nullopt;
    // The cap lies above 2^32, the highest limit parse_ipv4 applies, and cap * 16 + 15 still fits
    // 64 bits, so a long digit string cannot wrap round to a small, acceptable number.
    value = std::min(value * radix + *digit, kSaturated);
  }
  return value;
}

// Whether the host must be read as an IPv4 address: its last label (a final empty label
// aside) is all digits or a valid IPv4 number.
bool ends_in_a_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_labels(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1)
      return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

// Whether a label of the lower-cased domain is Punycode ("xn--..."), which only IDNA can check.
bool has_encoded_international_label(std::string_view domain) {
  return std::ranges::any_of(split_labels(domain),
                             [](std::string_view label) { return label.starts_with("xn--"); });
}

Result<Host> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    // "%" is not refused here, so existing escapes are kept as written. Empty input passes too and
    // gives an Opaque host with empty text.
    if (is_forbidden_host_byte(static_cast<unsigned char>(c))) {
      return fail(kInvalidDomainCharacter);
    }
  }
  Host host;
  host.kind = HostKind::Opaque;
  host.text = percent_encode(input, EncodeSet::C0Control);
  return host;
}

} // namespace

Result<std::uint32_t> parse_ipv4(std::string_view input) {
  std::vector<std::string_view> parts = split_labels(input);
  // Drops one trailing dot. Empty input keeps its single empty part, which parse_ipv4_number then
  // refuses.
  if (parts.back().empty() && parts.size() > 1)
    parts.pop_back();
  if (parts.size() > 4)
    return fail(kInvalidIpv4Address);
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number)
      return fail(kInvalidIpv4Address);
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255)
      return fail(kInvalidIpv4Address);
  }
  // The last number fills all the bytes the earlier parts left.
  const std::size_t free_bytes = 5 - numbers.size();
  // "127.1" has two numbers, so three bytes are free and the last number must be below 2^24. The
  // sum is (127 << 24) + 1, which is 127.0.0.1.
  if (numbers.back() >= (std::uint64_t{1} << (8 * free_bytes))) {
    return fail(kInvalidIpv4Address);
  }
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

Result<Ipv6Address> parse_ipv6(std::string_view input) {
  Ipv6Address address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t i = 0;
  // Reading past the end gives NUL, so the lookaheads below need no bounds checks of their own.
  const auto at = [&](std::size_t index) { return index < input.size() ? input[index] : '\0'; };
  const auto invalid = [] { return fail(kInvalidIpv6Address); };

  if (at(i) == ':') {
    if (at(i + 1) != ':')
      return invalid();
    i += 2;
    // "::" takes up one zero group at once, and `compress` is the index after it, where the groups
    // to be moved to the end begin.
    compress = ++piece;
  }
  while (i < input.size()) {
    // All eight groups are taken, so any further text would be stored beyond the array.
    if (piece == 8)
      return invalid();
    // The group reader below consumes the colon after a group, so a colon here is the second of a
    // "::", allowed once per address.
    if (input[i] == ':') {
      if (compress)
        return invalid();
      ++i;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // Four digits at most keep the value within 16 bits; a fifth is refused below as an unexpected
    // character.
    while (length < 4 && text::hex_digit_value(at(i))) {
      value = value * 16 + *text::hex_digit_value(at(i));
      ++i;
      ++length;
    }
    if (at(i) == '.') {
      // An IPv4 tail fills the last two groups.
      if (length == 0 || piece > 6)
        return invalid();
      // The digits just read as hexadecimal were really the first decimal number, so go back and
      // read them again.
      i -= length;
      int numbers_seen = 0;
      while (i < input.size()) {
        if (numbers_seen > 0) {
          if (input[i] != '.' || numbers_seen >= 4)
            return invalid();
          ++i;
        }
        if (!is_digit(at(i)))
          return invalid();
        std::optional<unsigned> part;
        while (is_digit(at(i))) {
          const unsigned digit = static_cast<unsigned>(at(i) - '0');
          if (part == 0u)
            return invalid(); // no leading zeros
          part = part ? *part * 10 + digit : digit;
          if (*part > 255)
            return invalid();
          ++i;
        }
        // Two numbers share a group: 192.168 becomes 192 * 0x100 + 168, or 0xC0A8.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4)
          ++piece;
      }
      if (numbers_seen != 4)
        return invalid();
      break;
    }
    if (at(i) == ':') {
      ++i;
      // A single colon must be followed by something, so "1:" is refused; "1::" passes because its
      // second colon is still unread.
      if (i >= input.size())
        return invalid();
    } else if (i < input.size()) {
      return invalid();
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the groups after "::" to the end, last one first so that none is overwritten. "1::2"
    // has 2 at index 2, `compress` 2 and `piece` 3: one swap puts 2 at index 7 and leaves a zero
    // behind.
    std::size_t swaps = piece - *compress;
    for (piece = 7; piece != 0 && swaps > 0; --piece, --swaps) {
      std::swap(address[piece], address[*compress + swaps - 1]);
    }
  } else if (piece != 8) {
    return invalid();
  }
  return address;
}

std::string serialize_ipv4(std::uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

std::string serialize_ipv6(const Ipv6Address& address) {
  // The first longest run of at least two zero groups is compressed.
  std::size_t best_start = address.size();
  // Starting at 1 leaves a single zero group uncompressed, and the strict comparison below keeps
  // the earlier of two equal runs.
  std::size_t best_length = 1;
  for (std::size_t start = 0; start < address.size();) {
    std::size_t end = start;
    while (end < address.size() && address[end] == 0)
      ++end;
    if (end - start > best_length) {
      best_start = start;
      best_length = end - start;
    }
    start = end == start ? start + 1 : end;
  }
  std::string out;
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i == best_start) {
      // The group before the run has already written its colon, so one more completes the "::"; at
      // index 0 both are needed.
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i + 1 < address.size())
      out.push_back(':');
  }
  return out;
}

Result<Host> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']'))
      return fail(kInvalidIpv6Address);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address)
      return fail(address.error());
    Host host;
    host.kind = HostKind::Ipv6;
    host.ipv6 = *address;
    host.text = "[" + serialize_ipv6(*address) + "]";
    return host;
  }
  if (!special)
    return parse_opaque_host(input);
  if (input.empty())
    return fail(kEmptyHost);

  // Decoding comes before the checks so that "%2F" is refused like a plain "/", and escaped digits
  // or dots count in the IPv4 test.
  std::string domain = percent_decode(input);
  for (char& c : domain) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80)
      return fail(kInternationalDomainUnsupported);
    if (is_forbidden_domain_byte(byte))
      return fail(kInvalidDomainCharacter);
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  // Needs the lower-casing above, or "XN--" would slip past.
  if (has_encoded_international_label(domain))
    return fail(kInternationalDomainUnsupported);
  Host host;
  if (ends_in_a_number(domain)) {
    auto address = parse_ipv4(domain);
    if (!address)
      return fail(address.error());
    host.kind = HostKind::Ipv4;
    host.ipv4 = *address;
    host.text = serialize_ipv4(*address);
    return host;
  }
  host.kind = HostKind::Domain;
  host.text = std::move(domain);
  return host;
}

} // namespace kavro::url
