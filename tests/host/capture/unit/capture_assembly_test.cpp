// Cutting raw H.264 into access units, and which completed units a publishing pass sends.
#include "host/capture/detail/access_unit_assembly.hpp"

#include <gtest/gtest.h>
#include <string>

namespace kavro::host {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kSps{0x67, 0x42, 0xC0, 0x1E};
const Bytes kPps{0x68, 0xCE, 0x3C, 0x80};
const Bytes kIdr{0x65, 0x88, 0x84, 0x21};
// The top bit of the second byte decides: first_mb_in_slice is Exp-Golomb coded, so a leading 1
// bit means 0. 0x9A starts with 1, and so does the 0x88 of kIdr.
const Bytes kSlice{0x41, 0x9A, 0x02, 0x03};       // first_mb_in_slice 0: a new picture
// 0x1A starts with a 0 bit, so first_mb_in_slice is above 0 and the picture goes on.
const Bytes kSecondSlice{0x41, 0x1A, 0x05, 0x06}; // a later slice of the same picture
const Bytes kDelimiter{0x09, 0xF0};
const Bytes kSei{0x06, 0x05, 0x01, 0x80};
const Bytes kFiller{0x0C, 0xFF, 0x80};

// Puts a four-byte start code before each NAL. Expected units are built with it too, so the
// assembler has to keep start codes in its output.
Bytes stream(const std::vector<Bytes>& nals) {
  Bytes out;
  for (const auto& nal : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

// What one run gave: units and keyframes run in parallel, and dropped is true if at least one push
// reported a drop.
struct Assembled {
  std::vector<Bytes> units;
  std::vector<bool> keyframes;
  bool dropped = false;
};

// Every unit the stream gives, fed in chunks of `chunk` bytes, then ended.
Assembled assemble(const Bytes& bytes, std::size_t chunk = 1 << 20) {
  AccessUnitAssembler assembler;
  std::vector<CompletedUnit> completed;
  Assembled out;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    // The last chunk may be shorter: 10 bytes in chunks of 3 go in as 3, 3, 3 and 1.
    const auto size = std::min(chunk, bytes.size() - at);
    out.dropped |= assembler.push(std::span(bytes).subspan(at, size), completed);
  }
  // No later picture follows to end the last unit, so finish has to hand it over.
  for (auto& unit : assembler.finish())
    completed.push_back(std::move(unit));
  for (const auto& unit : completed) {
    out.units.push_back(*unit.bytes);
    out.keyframes.push_back(unit.is_keyframe);
  }
  return out;
}

// Each case lists the NALs fed in, the NALs expected in each unit and one keyframe flag per unit.
TEST(capture_assembly, cuts_units_at_new_pictures_and_delimiters) {
  struct Case {
    std::string name;
    std::vector<Bytes> nals;
    std::vector<std::vector<Bytes>> units;
    std::vector<bool> keyframes;
  };
  // What follows a slice can't be placed until the next slice is known: a PPS stays in the unit if
  // a later slice of the same picture comes, but opens the next unit if a new picture does. An IDR
  // that arrives without parameter sets gets the earlier ones put in front, and isn't a keyframe
  // if there were none. The slice {0x41} has no second byte, so it can't show that a new picture
  // begins.
  const std::vector<Case> cases{
      {"keyframe then pictures",
       {kSps, kPps, kIdr, kSlice, kSlice},
       {{kSps, kPps, kIdr}, {kSlice}, {kSlice}},
       {true, false, false}},
      {"parameter sets inserted in front of a later IDR",
       {kSps, kPps, kIdr, kSlice, kIdr},
       {{kSps, kPps, kIdr}, {kSlice}, {kSps, kPps, kIdr}},
       {true, false, true}},
      {"parameter sets sent before a later IDR open its unit, once",
       {kSps, kPps, kIdr, kSlice, kSps, kPps, kIdr, kSlice},
       {{kSps, kPps, kIdr}, {kSlice}, {kSps, kPps, kIdr}, {kSlice}},
       {true, false, true, false}},
      {"an SEI after a picture goes with the next one, filler stays",
       {kSps, kPps, kIdr, kFiller, kSei, kSlice, kSei, kPps, kSlice},
       {{kSps, kPps, kIdr, kFiller}, {kSei, kSlice}, {kSei, kPps, kSlice}},
       {true, false, false}},
      {"IDR before any parameter set is no keyframe",
       {kIdr, kSlice},
       {{kIdr}, {kSlice}},
       {false, false}},
      {"parameter set between two slices of one picture",
       {kSps, kPps, kIdr, kSlice, kPps, kSecondSlice, kSlice},
       {{kSps, kPps, kIdr}, {kSlice, kPps, kSecondSlice}, {kSlice}},
       {true, false, false}},
      {"a one-byte slice never ends a unit",
       {kSps, kPps, kIdr, {0x41}, kSlice},
       {{kSps, kPps, kIdr, {0x41}}, {kSlice}},
       {true, false}},
      {"delimiters end non-empty units and begin the next",
       {kDelimiter, kSps, kPps, kIdr, kDelimiter, kSlice},
       {{kDelimiter, kSps, kPps, kIdr}, {kDelimiter, kSlice}},
       {true, false}},
      {"a last unit without a slice is not published",
       {kSps, kPps, kIdr, kSlice, kDelimiter},
       {{kSps, kPps, kIdr}, {kSlice}},
       {true, false}},
  };
  for (const auto& c : cases) {
    std::vector<Bytes> expected;
    for (const auto& unit : c.units)
      expected.push_back(stream(unit));
    // Single bytes and threes split start codes and NAL headers between pushes; the largest size
    // feeds the whole stream at once. The cuts must not depend on the chunking.
    for (const std::size_t chunk : {std::size_t(1), std::size_t(3), std::size_t(1 << 20)}) {
      const auto got = assemble(stream(c.nals), chunk);
      EXPECT_EQ(got.units, expected) << c.name << ", chunks of " << chunk;
      EXPECT_EQ(got.keyframes, c.keyframes) << c.name;
    }
  }
}

TEST(capture_assembly, a_unit_is_complete_once_the_next_pictures_head_arrives) {
  AccessUnitAssembler assembler;
  std::vector<CompletedUnit> completed;
  (void)assembler.push(stream({kSps, kPps, kIdr}), completed);
  // The picture could still have more slices, so its unit stays open.
  EXPECT_TRUE(completed.empty());
  const Bytes head{0, 0, 0, 1, 0x41};
  (void)assembler.push(head, completed);
  EXPECT_TRUE(completed.empty()); // first_mb_in_slice not seen yet
  // The first byte after the header starts with a 1 bit, which marks a new picture. That is enough
  // to complete the keyframe, without waiting for the rest of the slice.
  const Bytes second{0x9A};
  (void)assembler.push(second, completed);
  ASSERT_EQ(completed.size(), 1u);
  // The five bytes of the next picture's head, pushed before the cut was known, must not end up in
  // this unit.
  EXPECT_EQ(*completed[0].bytes, stream({kSps, kPps, kIdr}));
  EXPECT_TRUE(completed[0].is_keyframe);
}

TEST(capture_assembly, an_oversized_unit_is_dropped) {
  Bytes huge{0x41, 0x9A};
  // The size includes the two bytes already there, so with its start code the unit comes to
  // kMaxAccessUnitBytes + 4 bytes. The 0x55 fill contains no zeros and so can't form a start code.
  huge.resize(kMaxAccessUnitBytes, 0x55);
  const auto got = assemble(stream({kSps, kPps, kIdr, huge, kSlice}), 131072);
  EXPECT_TRUE(got.dropped);
  // Only the oversized unit is lost; the picture after it still comes out, and the drop is
  // reported through the flag.
  std::vector<Bytes> expected{stream({kSps, kPps, kIdr}), stream({kSlice})};
  EXPECT_EQ(got.units, expected);
}

TEST(capture_assembly, publishing_passes_skip_to_the_newest_keyframe) {
  // Builds one unit per letter, K being a keyframe. Its only byte is its index, so "PPK" gives 0,
  // 1 and 2 and the published list shows which units were chosen.
  const auto units = [](std::string pattern) {
    std::vector<CompletedUnit> out;
    for (const char c : pattern)
      out.push_back(
          {std::make_shared<const Bytes>(Bytes{static_cast<std::uint8_t>(out.size())}), c == 'K'});
    return out;
  };
  struct Case {
    std::string pattern;
    bool awaiting;
    std::vector<std::uint8_t> published;
    bool awaiting_after;
  };
  // While awaiting a keyframe, a pass starts at the newest one, or publishes nothing if there is
  // none. Otherwise six units go out whole, but seven are cut to start at the newest keyframe:
  // "PPPKPPP" gives 3 to 6, and "PPPPPPP" gives nothing and starts the wait.
  const std::vector<Case> cases{
      {"PPKPK", true, {4}, false},
      {"PPP", true, {}, true},
      {"PPPPPP", false, {0, 1, 2, 3, 4, 5}, false},
      {"PPPPPPP", false, {}, true},
      {"PPPKPPP", false, {3, 4, 5, 6}, false},
      {"KPPPPPP", false, {0, 1, 2, 3, 4, 5, 6}, false},
  };
  for (const auto& c : cases) {
    // A copy, because the call both reads the flag and updates it for the next pass.
    bool awaiting = c.awaiting;
    std::vector<std::uint8_t> published;
    for (const auto& unit : select_publishable_units(units(c.pattern), awaiting))
      published.push_back((*unit.bytes)[0]);
    EXPECT_EQ(published, c.published) << c.pattern;
    EXPECT_EQ(awaiting, c.awaiting_after) << c.pattern;
  }
}

} // namespace
} // namespace kavro::host
