#include "core/json/byte_array.hpp"

#include "core/json/codec.hpp"
#include "core/json/detail/comma_count.hpp"
#include "core/json/detail/token_bytes.hpp"
#include "core/json/plain_byte_array.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace kavro::json {
namespace {

using token::count_commas;
using token::is_digit;

constexpr std::string_view byte_expecting = "u8";

// An upper bound of the element count, exact for an array of numbers: the commas before the
// first closing bracket, plus one. Exact, so that the bytes take no more room than they need.
std::size_t expected_elements(std::string_view rest) {
  std::size_t end = rest.find(']');
  if (end == std::string_view::npos)
    end = rest.size();
  return count_commas(rest.substr(0, end)) + 1;
}

// A byte that would carry on the digits before it into a longer or a non-integer number.
bool continues_number(char c) {
  return is_digit(c) || c == '.' || c == 'e' || c == 'E';
}

// The common element at the reader: one to three digits from 0 to 255, ended by a byte that
// continues no number. Consumes it; none (nothing consumed) when the element needs the general
// reader, which also gives the messages.
std::optional<std::uint8_t> simple_byte(TextReader& reader) {
  std::string_view text = reader.text();
  std::size_t start = reader.offset();
  std::size_t at = start;
  unsigned value = 0;
  while (at < text.size() && at - start < 4 && is_digit(text[at])) {
    value = value * 10 + static_cast<unsigned>(text[at] - '0');
    ++at;
  }
  std::size_t digits = at - start;
  char next = at < text.size() ? text[at] : '\0';
  bool continues = is_digit(next) || next == '.' || next == 'e' || next == 'E';
  if (digits == 0 || digits > 3 || (digits > 1 && text[start] == '0') || continues || value > 255) {
    return std::nullopt;
  }
  reader.skip_bytes(digits);
  return static_cast<std::uint8_t>(value);
}

// Reads the elements that follow the one just read as long as they are written the common way
// (a comma, then one to three digits of a byte), handing the bytes to `push` (a pointer and a
// count, in order); any other element after a comma goes to `element`. Stops before anything
// else, for the general element walk.
template <class Push, class ReadElement>
ReadStatus read_run(TextReader& reader, Push&& push, ReadElement&& element) {
  std::string_view text = reader.text();
  const char* data = text.data();
  std::size_t size = text.size();
  std::size_t at = reader.offset();
  // The common elements are gathered here and handed on together, before any other element.
  std::array<std::uint8_t, 4096> batch;
  std::size_t batched = 0;
  auto hand_on = [&] {
    if (batched > 0)
      push(batch.data(), batched);
    batched = 0;
  };
  while (true) {
    // A comma and one to three digits of a byte that nothing continues; five bytes are there to
    // look at, so that the bounds need no check.
    while (at + 5 <= size && batched < batch.size() && data[at] == ',') {
      const unsigned d0 = static_cast<unsigned char>(data[at + 1]) - unsigned{'0'};
      const unsigned d1 = static_cast<unsigned char>(data[at + 2]) - unsigned{'0'};
      if (d0 > 9)
        break;
      unsigned value = d0;
      std::size_t taken = 2;
      if (d1 <= 9) {
        const unsigned d2 = static_cast<unsigned char>(data[at + 3]) - unsigned{'0'};
        if (d0 == 0)
          break; // a leading zero
        value = d0 * 10 + d1;
        taken = 3;
        if (d2 <= 9) {
          value = value * 10 + d2;
          taken = 4;
        }
      }
      if (value > 255 || continues_number(data[at + taken]))
        break;
      batch[batched++] = static_cast<std::uint8_t>(value);
      at += taken;
    }
    if (batched == batch.size()) {
      hand_on();
      continue;
    }
    hand_on();
    if (!(at + 1 < size && data[at] == ',' && is_digit(data[at + 1])))
      break;
    std::size_t start = at + 1;
    std::size_t end = start + 1;
    unsigned value = static_cast<unsigned>(data[start] - '0');
    while (end < size && end - start < 4 && is_digit(data[end])) {
      value = value * 10 + static_cast<unsigned>(data[end] - '0');
      ++end;
    }
    char next = end < size ? data[end] : '\0';
    bool simple = end - start <= 3 && value <= 255 && (data[start] != '0' || end == start + 1) &&
                  !is_digit(next) && next != '.' && next != 'e' && next != 'E';
    if (simple) {
      const auto byte = static_cast<std::uint8_t>(value);
      push(&byte, 1);
      at = end;
      continue;
    }
    reader.skip_bytes(start - reader.offset());
    if (auto read = element(); !read)
      return read;
    at = reader.offset();
  }
  reader.skip_bytes(at - reader.offset());
  return {};
}

// One element read to the end whatever it holds. A syntax fault ends the read; a value that is
// no byte gives its message in `refusal` (the first one only) and is passed over.
ReadStatus pass_element(TextReader& reader, std::vector<std::uint8_t>& bytes,
                        std::string& refusal) {
  if (auto simple = simple_byte(reader)) {
    if (refusal.empty())
      bytes.push_back(*simple);
    return {};
  }
  char first = *reader.peek();
  if (first == '-' || is_digit(first)) {
    auto number = reader.read_number();
    if (!number)
      return refuse(std::move(number.error()));
    auto byte = unsigned_in_range(*number, 255, byte_expecting);
    if (refusal.empty()) {
      if (byte)
        bytes.push_back(static_cast<std::uint8_t>(*byte));
      if (!byte)
        refusal = std::move(byte.error().message);
    }
    return {};
  }
  auto found = reader.read_found();
  if (!found)
    return refuse(std::move(found.error()));
  if (first == '[' || first == '{') {
    if (auto checked = reader.check_value(); !checked)
      return checked;
  }
  if (refusal.empty())
    refusal = messages::invalid_type(*found, byte_expecting);
  return {};
}

// A member's value read whole in one pass: syntax faults end the read, a value that is no byte
// array leaves its message in `refusal`.
ReadStatus pass_byte_array(TextReader& reader, std::vector<std::uint8_t>& bytes,
                           std::string& refusal) {
  auto next = reader.peek();
  if (next != '[') {
    if (!next)
      return refuse(reader.error_at_peek(syntax::eof_while_parsing_value));
    std::size_t start = reader.offset();
    if (auto checked = reader.check_value(); !checked)
      return checked;
    TextReader value(reader.text().substr(start, reader.offset() - start));
    value.peek();
    refusal = value.invalid_type(sequence_expecting).message;
    return {};
  }
  if (read_plain_byte_array(reader, bytes))
    return {};
  bytes.reserve(expected_elements(reader.text().substr(reader.offset() + 1)));
  return reader.within('[', [&]() -> ReadStatus {
    bool first = true;
    while (true) {
      auto more = reader.next_element(first);
      if (!more)
        return refuse(std::move(more.error()));
      if (!*more)
        return {};
      auto element = [&] { return pass_element(reader, bytes, refusal); };
      auto push = [&](const std::uint8_t* run, std::size_t count) {
        if (refusal.empty())
          bytes.insert(bytes.end(), run, run + count);
      };
      if (auto read = element(); !read)
        return read;
      if (auto run = read_run(reader, push, element); !run)
        return run;
    }
  });
}

} // namespace

ReadStatus read_byte_array(TextReader& reader, std::vector<std::uint8_t>& out) {
  if (read_plain_byte_array(reader, out))
    return {};
  std::vector<std::uint8_t> bytes;
  if (reader.peek() == '[') {
    bytes.reserve(expected_elements(reader.text().substr(reader.offset() + 1)));
  }
  auto element = [&]() -> ReadStatus {
    if (auto simple = simple_byte(reader)) {
      bytes.push_back(*simple);
      return {};
    }
    std::uint8_t byte = 0;
    if (auto one = Codec<std::uint8_t>::read(reader, byte); !one)
      return one;
    bytes.push_back(byte);
    return {};
  };
  auto read = reader.read_array(sequence_expecting, [&]() -> ReadStatus {
    if (auto one = element(); !one)
      return one;
    return read_run(
        reader,
        [&](const std::uint8_t* run, std::size_t count) {
          bytes.insert(bytes.end(), run, run + count);
        },
        element);
  });
  if (!read)
    return read;
  out = std::move(bytes);
  return {};
}

Result<std::optional<std::vector<std::uint8_t>>>
read_byte_array_member(std::string_view object_text, std::string_view key) {
  TextReader reader(object_text);
  std::optional<std::vector<std::uint8_t>> found;
  std::string refusal;
  if (reader.peek() == '{') {
    auto walked = reader.within('{', [&]() -> ReadStatus {
      bool first = true;
      while (true) {
        auto member = reader.next_key(first);
        if (!member)
          return refuse(std::move(member.error()));
        if (!*member)
          return {};
        bool wanted = **member == key;
        if (auto colon = reader.read_colon(); !colon)
          return colon;
        if (!wanted) {
          if (auto checked = reader.check_value(); !checked)
            return checked;
          continue;
        }
        // A repeated key replaces what the earlier one gave, its refusal included.
        found.emplace();
        refusal.clear();
        if (auto read = pass_byte_array(reader, *found, refusal); !read)
          return read;
      }
    });
    if (!walked)
      return fail(walked.error().to_error());
  } else if (auto checked = reader.check_value(); !checked) {
    return fail(checked.error().to_error());
  }
  if (auto end = reader.finish(); !end)
    return fail(end.error().to_error());
  if (!refusal.empty())
    return fail(std::move(refusal));
  return found;
}

ReadStatus Codec<std::vector<std::uint8_t>>::read(TextReader& reader,
                                                  std::vector<std::uint8_t>& out) {
  return read_byte_array(reader, out);
}

ReadStatus Codec<std::vector<std::uint8_t>>::read(const Value& value,
                                                  std::vector<std::uint8_t>& out, ValueSource) {
  if (!value.is_array()) {
    return refuse(messages::invalid_type(messages::found_value(value), sequence_expecting));
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(value.size());
  for (const Value& element : value) {
    auto number = number_in(element, byte_expecting);
    if (!number)
      return refuse(std::move(number.error()));
    auto byte = unsigned_in_range(*number, 255, byte_expecting);
    if (!byte)
      return refuse(std::move(byte.error()));
    bytes.push_back(static_cast<std::uint8_t>(*byte));
  }
  out = std::move(bytes);
  return {};
}

void Codec<std::vector<std::uint8_t>>::write(Writer& writer,
                                             const std::vector<std::uint8_t>& value) {
  writer.begin_array();
  for (std::uint8_t byte : value)
    writer.integer(static_cast<std::uint64_t>(byte));
  writer.end_array();
}

} // namespace kavro::json
