#include "webrtc/annexb.hpp"

#include <cstdint>
#include <gtest/gtest.h>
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

} // namespace
} // namespace kavro::webrtc
