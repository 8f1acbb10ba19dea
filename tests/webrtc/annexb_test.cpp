#include "tests/support/waiting.hpp"
#include "webrtc/annexb.hpp"

#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace kavro::webrtc {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Units = std::vector<Bytes>;

Units split_all(Bytes& buffer, const Bytes& bytes) {
  return split_annexb_nal_units(buffer, bytes);
}

Units split_bytewise(Bytes& buffer, const Bytes& bytes, std::vector<std::size_t>* completed_at) {
  Units units;
  for (std::size_t index = 0; index < bytes.size(); ++index) {
    Bytes one{bytes[index]};
    for (auto& unit : split_annexb_nal_units(buffer, one)) {
      if (completed_at)
        completed_at->push_back(index);
      units.push_back(std::move(unit));
    }
  }
  return units;
}

TEST(AnnexbSplitter, returns_units_up_to_the_last_start_code_and_keeps_the_open_one) {
  struct Case {
    const char* name;
    Bytes stream;
    Units units;
    Bytes kept;
  };
  const std::vector<Case> cases = {
      {"mixed start codes",
       {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB, 0, 0, 0, 1, 0x65, 0xCC},
       {{0x67, 0xAA}, {0x68, 0xBB}},
       {0, 0, 0, 1, 0x65, 0xCC}},
      {"bytes before the first start code",
       {0xFF, 0xFF, 0, 0, 1, 0x41, 0, 0, 1},
       {{0x41}},
       {0, 0, 1}},
      {"back-to-back start codes", {0, 0, 1, 0, 0, 1, 0x41, 0, 0, 1}, {{0x41}}, {0, 0, 1}},
      {"zero before a three-byte start code", {0, 0, 1, 0x41, 0, 0, 0, 1}, {{0x41}}, {0, 0, 0, 1}},
      {"no start code yet", {0x41, 0x42}, {}, {0x41, 0x42}},
  };
  for (const auto& c : cases) {
    Bytes whole;
    EXPECT_EQ(split_all(whole, c.stream), c.units) << c.name;
    EXPECT_EQ(whole, c.kept) << c.name;
    Bytes bytewise;
    EXPECT_EQ(split_bytewise(bytewise, c.stream, nullptr), c.units) << c.name << " (bytewise)";
    EXPECT_EQ(bytewise, c.kept) << c.name << " (bytewise)";
  }
}

TEST(AnnexbSplitter, returns_each_unit_from_the_call_that_completes_the_next_start_code) {
  const Bytes stream = {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB, 0, 0, 0, 1, 0x65, 0xCC};
  Bytes buffer;
  std::vector<std::size_t> completed_at;
  split_bytewise(buffer, stream, &completed_at);
  EXPECT_EQ(completed_at, (std::vector<std::size_t>{8, 14}));
}

TEST(AnnexbSplitter, keeps_a_stream_without_start_code_up_to_the_limit_then_empties_it) {
  Bytes buffer;
  const Bytes filler(kAnnexbBufferLimit - 1, 0xFF);
  EXPECT_TRUE(split_annexb_nal_units(buffer, filler).empty());
  EXPECT_TRUE(split_annexb_nal_units(buffer, Bytes{0xFF}).empty());
  EXPECT_EQ(buffer.size(), kAnnexbBufferLimit);
  EXPECT_TRUE(split_annexb_nal_units(buffer, Bytes{0xFF}).empty());
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(split_annexb_nal_units(buffer, Bytes{0, 0, 1, 0x41, 0, 0, 1}), (Units{{0x41}}));
}

TEST(AnnexbSplitter, drops_an_open_unit_past_the_limit_and_resynchronises) {
  Bytes buffer;
  EXPECT_TRUE(split_annexb_nal_units(buffer, Bytes{0, 0, 0, 1, 0x65}).empty());
  const Bytes chunk(1 << 20, 0xEE);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(split_annexb_nal_units(buffer, chunk).empty());
    EXPECT_LE(buffer.size(), kAnnexbBufferLimit);
  }
  // The start code that ends the dropped unit arrives cut in two.
  EXPECT_TRUE(split_annexb_nal_units(buffer, Bytes{0xEE, 0, 0}).empty());
  EXPECT_TRUE(split_annexb_nal_units(buffer, Bytes{0, 1, 0x41, 0x42, 0, 0, 1, 0x68}).empty() ==
              false);
  EXPECT_EQ(buffer, (Bytes{0, 0, 1, 0x68}));
}

TEST(AnnexbSplitter, finds_the_units_of_large_chunks_without_rescanning_old_bytes) {
  Bytes stream = {0, 0, 0, 1};
  stream.insert(stream.end(), 3 * 1024 * 1024, 0x11);
  stream.insert(stream.end(), {0, 0, 0, 1, 0x42});
  Bytes buffer;
  Units units;
  for (std::size_t at = 0; at < stream.size(); at += 4093) {
    auto end = std::min(stream.size(), at + 4093);
    for (auto& unit : split_annexb_nal_units(
             buffer, std::span<const std::uint8_t>(stream.data() + at, end - at))) {
      units.push_back(std::move(unit));
    }
  }
  ASSERT_EQ(units.size(), 1U);
  EXPECT_EQ(units[0].size(), 3U * 1024 * 1024);
  EXPECT_EQ(buffer, (Bytes{0, 0, 0, 1, 0x42}));
}

// Feeds `stream` in chunks of the given sizes (cycled) and gathers the units.
Units split_in_chunks(Bytes& buffer, const Bytes& stream, const std::vector<std::size_t>& sizes) {
  Units units;
  std::size_t at = 0;
  for (std::size_t turn = 0; at < stream.size(); ++turn) {
    auto size = std::min(sizes[turn % sizes.size()], stream.size() - at);
    for (auto& unit :
         split_annexb_nal_units(buffer, std::span<const std::uint8_t>(stream.data() + at, size))) {
      units.push_back(std::move(unit));
    }
    at += size;
  }
  return units;
}

TEST(AnnexbSplitter, splits_a_long_run_of_small_units_in_time_linear_in_its_size) {
  // 16 MiB of 4-byte units behind 4-byte start codes, in chunks of 8 MiB (and a few small ones
  // that cut units). Erasing the buffer's front for every unit moves about half a chunk per
  // unit, some terabytes here: minutes on a fast machine.
  constexpr std::size_t kUnits = (16U << 20) / 8;
  Bytes stream;
  stream.reserve(kUnits * 8 + 4);
  for (std::size_t i = 0; i < kUnits; ++i) {
    stream.insert(stream.end(), {0, 0, 0, 1, 0x41, static_cast<std::uint8_t>(i),
                                 static_cast<std::uint8_t>(i >> 8), 0xFF});
  }
  stream.insert(stream.end(), {0, 0, 0, 1});
  Bytes buffer;
  const auto started = std::chrono::steady_clock::now();
  auto units = split_in_chunks(buffer, stream, {(8U << 20) + 3, 5});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(units.size(), kUnits);
  EXPECT_EQ(units.back(), (Bytes{0x41, static_cast<std::uint8_t>(kUnits - 1),
                                 static_cast<std::uint8_t>((kUnits - 1) >> 8), 0xFF}));
  EXPECT_EQ(buffer, (Bytes{0, 0, 0, 1}));
  // The linear splitter needs well under a second; one that went over the buffer again for each
  // chunk would not end within the hang limit.
  EXPECT_LT(took, kavro::testing::kHang);
}

// The units of a whole stream read in one pass: start codes tested position by position (the
// three-byte form first), empty units skipped; what follows the last start code stays open, and
// a stream without any start code is kept whole.
struct Reference {
  Units units;
  Bytes kept;
};

Reference reference_split(const Bytes& stream) {
  std::vector<std::pair<std::size_t, std::size_t>> codes; // position, length
  for (std::size_t at = 0; at + 3 <= stream.size();) {
    if (stream[at] == 0 && stream[at + 1] == 0 && stream[at + 2] == 1) {
      codes.emplace_back(at, 3);
      at += 3;
    } else if (at + 4 <= stream.size() && stream[at] == 0 && stream[at + 1] == 0 &&
               stream[at + 2] == 0 && stream[at + 3] == 1) {
      codes.emplace_back(at, 4);
      at += 4;
    } else {
      ++at;
    }
  }
  Reference result;
  if (codes.empty()) {
    result.kept = stream;
    return result;
  }
  for (std::size_t index = 0; index + 1 < codes.size(); ++index) {
    auto from = codes[index].first + codes[index].second;
    auto to = codes[index + 1].first;
    if (to > from)
      result.units.emplace_back(stream.begin() + from, stream.begin() + to);
  }
  result.kept.assign(stream.begin() + codes.back().first, stream.end());
  return result;
}

TEST(AnnexbSplitter, matches_a_one_pass_split_wherever_the_chunks_are_cut) {
  std::mt19937 random(20261215);
  // Mostly zeros and ones, so that start codes of both forms, runs of zeros and codes cut at
  // every offset are common.
  const std::uint8_t alphabet[] = {0, 0, 0, 0, 1, 1, 0x41, 0x65, 0xFF};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(alphabet) - 1);
  for (int round = 0; round < 500; ++round) {
    Bytes stream(std::uniform_int_distribution<std::size_t>(0, 600)(random));
    for (auto& byte : stream)
      byte = alphabet[pick(random)];
    std::vector<std::size_t> sizes(8);
    for (auto& size : sizes)
      size = std::uniform_int_distribution<std::size_t>(0, 9)(random);
    sizes.push_back(1); // every pattern moves on
    Bytes buffer;
    auto units = split_in_chunks(buffer, stream, sizes);
    auto expected = reference_split(stream);
    ASSERT_EQ(units, expected.units) << "round " << round;
    ASSERT_EQ(buffer, expected.kept) << "round " << round;
  }
}

} // namespace
} // namespace kavro::webrtc
