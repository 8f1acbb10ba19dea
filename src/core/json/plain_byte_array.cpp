// The byte array as the front end writes it, read at memory speed: a file of hundreds of MiB
// arrives as some gigabytes of text, which one thread element by element would take seconds to
// read. The text is split at commas into pieces that threads of their own read into their own
// parts of the bytes; any form but the plain one goes back to the general reader, which also
// gives the messages.
#include "core/json/plain_byte_array.hpp"

#include "core/json/detail/comma_count.hpp"

#include <algorithm>
#include <cstring>
#include <sched.h>
#include <system_error>
#include <thread>
#include <vector>

namespace kavro::json {
namespace {

// Below this much text one thread reads the array: starting helpers would cost more than they
// save.
constexpr std::size_t kPlainSplitBytes = std::size_t{4} << 20;
constexpr std::size_t kPlainMaxPieces = 8;

std::size_t plain_piece_count(std::size_t text_bytes) {
  if (text_bytes < kPlainSplitBytes)
    return 1;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int usable = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  return std::clamp<std::size_t>(static_cast<std::size_t>(usable), 1, kPlainMaxPieces);
}

// Runs work(0) to work(count - 1), each piece but the first on a thread of its own; returns once
// all have ended. Pieces whose thread cannot be started run here.
template <class Work> void run_plain_pieces(std::size_t count, const Work& work) {
  std::vector<std::jthread> helpers;
  helpers.reserve(count);
  std::size_t started = 1;
  for (; started < count; ++started) {
    try {
      helpers.emplace_back([&work, started] { work(started); });
    } catch (const std::system_error&) {
      break;
    }
  }
  work(0);
  for (std::size_t piece = started; piece < count; ++piece)
    work(piece);
}

inline unsigned plain_digit(char c) {
  return static_cast<unsigned>(static_cast<unsigned char>(c)) - unsigned{'0'};
}

// One element of one to three digits in [at, end), no leading zero, at most 255; `at` is moved
// past it.
bool plain_element(const char*& at, const char* end, std::uint8_t& byte) {
  const char* start = at;
  unsigned value = 0;
  while (at < end && at - start < 3 && plain_digit(*at) <= 9)
    value = value * 10 + plain_digit(*at++);
  const auto digits = at - start;
  if (digits == 0 || (digits > 1 && *start == '0') || value > 255)
    return false;
  byte = static_cast<std::uint8_t>(value);
  return true;
}

// Reads the `count` elements that fill [at, end) exactly, separated by single commas, into
// `out`. False at any other text.
bool plain_piece(const char* at, const char* end, std::uint8_t* out, std::size_t count) {
  if (count == 0)
    return false;
  std::uint8_t* const last = out + count - 1;
  // An element and the comma after it, without a branch on its length: the next element's
  // first byte is there to look at, so four bytes are in bounds.
  bool broken = false;
  while (out < last && end - at >= 3) {
    const unsigned d0 = plain_digit(at[0]);
    const unsigned d1 = plain_digit(at[1]);
    const unsigned d2 = plain_digit(at[2]);
    const bool one = d1 > 9;
    const bool two = !one && d2 > 9;
    const unsigned length = one ? 1 : (two ? 2 : 3);
    const unsigned value = one ? d0 : (two ? d0 * 10 + d1 : d0 * 100 + d1 * 10 + d2);
    broken |= d0 > 9 || (length > 1 && d0 == 0) || value > 255 || at[length] != ',';
    *out++ = static_cast<std::uint8_t>(value);
    at += length + 1;
  }
  if (broken)
    return false;
  for (; out < last; ++out) {
    if (!plain_element(at, end, *out) || at == end || *at != ',')
      return false;
    ++at;
  }
  return plain_element(at, end, *last) && at == end;
}

// Where the array's first ']' is and how many commas stand before it, over one slice of the text.
struct PlainSlice {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t close = std::string_view::npos;
  std::size_t commas = 0;
};

} // namespace

bool read_plain_byte_array(TextReader& reader, std::vector<std::uint8_t>& out) {
  if (reader.peek() != '[' || !reader.can_enter())
    return false;
  const std::string_view text = reader.text();
  const std::size_t open = reader.offset();
  const std::string_view rest = text.substr(open + 1);
  const std::size_t pieces = plain_piece_count(rest.size());

  std::vector<PlainSlice> slices(pieces);
  for (std::size_t i = 0; i < pieces; ++i) {
    slices[i].begin = rest.size() * i / pieces;
    slices[i].end = rest.size() * (i + 1) / pieces;
  }
  run_plain_pieces(pieces, [&](std::size_t i) {
    PlainSlice& slice = slices[i];
    const std::string_view part = rest.substr(slice.begin, slice.end - slice.begin);
    const std::size_t close = part.find(']');
    if (close != std::string_view::npos)
      slice.close = slice.begin + close;
    slice.commas = token::count_commas(part.substr(0, close));
  });
  const auto closing = std::ranges::find_if(
      slices, [](const PlainSlice& slice) { return slice.close != std::string_view::npos; });
  if (closing == slices.end())
    return false;
  const std::size_t close = closing->close;
  std::size_t used = static_cast<std::size_t>(closing - slices.begin()) + 1;
  if (close == 0)
    return false; // an empty array, which the general reader reads as quickly

  // Each slice after the first starts its piece at the element after its first comma; the elements
  // before that piece are the commas of the slices before it and that one comma.
  std::vector<std::size_t> starts(used + 1);
  std::vector<std::size_t> before(used + 1);
  std::size_t commas = 0;
  for (std::size_t i = 0; i < used; ++i) {
    if (i > 0) {
      const std::size_t limit = std::min({slices[i].begin + 4, slices[i].end, close});
      std::size_t comma = slices[i].begin;
      while (comma < limit && rest[comma] != ',')
        ++comma;
      // The bracket stands in this slice's first bytes with no comma before it: the last element
      // began in the slice before, whose piece reads up to the bracket.
      if (comma == limit && limit == close) {
        used = i;
        break;
      }
      if (comma == limit)
        return false; // no comma where a plain array has one every four bytes at most
      starts[i] = comma + 1;
      before[i] = commas + 1;
    }
    commas += slices[i].commas;
  }
  starts[used] = close + 1; // the piece after the last ends at the closing bracket
  before[used] = commas + 1;

  std::vector<std::uint8_t> bytes(before[used]);
  std::vector<char> read(used, 0);
  run_plain_pieces(used, [&](std::size_t i) {
    read[i] = plain_piece(rest.data() + starts[i], rest.data() + starts[i + 1] - 1,
                          bytes.data() + before[i], before[i + 1] - before[i]);
  });
  if (std::ranges::find(read, 0) != read.end())
    return false;
  reader.skip_bytes(1 + close + 1);
  out = std::move(bytes);
  return true;
}

} // namespace kavro::json
