/*
 * Feeds damaged copies of the golden JSON documents to exercise_documents and expects an empty
 * string back; anything else is printed with the cut length or the round number. One test cuts
 * compact documents short, the other overwrites a few bytes of compact and pretty ones.
 */
#include "tests/ai/records/document_exercise.hpp"
#include "tests/support/build_paths.hpp"

#include <array>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <random>
#include <string>

namespace kavro::ai {
namespace {

std::string golden_text(std::string_view name) {
  auto path = kavro::testing::source_dir() / "tests/ai/records/golden" / name;
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(RandomDocuments, prefixes_of_the_golden_documents_never_break_a_reader) {
  for (std::string_view name : {"project.compact.json", "generic_video_config.compact.json"}) {
    const std::string text = golden_text(name);
    // A file that could not be opened reads as an empty text, and the loop below would then pass
    // without trying a single cut.
    ASSERT_FALSE(text.empty()) << name;
    for (std::size_t length = 0; length < text.size(); ++length) {
      std::string broken = testing::exercise_documents(std::string_view(text).substr(0, length));
      ASSERT_EQ(broken, "") << name << " cut at " << length;
    }
  }
}

TEST(RandomDocuments, mutated_golden_documents_never_break_a_reader) {
  const std::array<std::string, 3> sources = {golden_text("project.compact.json"),
                                              golden_text("project.pretty.json"),
                                              golden_text("generic_video_config.pretty.json")};
  constexpr std::array<char, 4> replacements = {'"', '{', '\x01', '\xFF'};
  // The fixed seed lets a failing round come back on the next run with the same standard library.
  std::mt19937 random(20261215);
  for (int round = 0; round < 10000; ++round) {
    std::string text = sources[static_cast<std::size_t>(round) % sources.size()];
    std::uniform_int_distribution<std::size_t> at(0, text.size() - 1);
    std::uniform_int_distribution<std::size_t> pick(0, replacements.size() - 1);
    // Round 0 makes one change, round 1 two, round 2 three. The source is picked by the same
    // remainder, so the compact project gets one change, the pretty project two and the video
    // config three. Two changes may land on the same byte.
    const int changes = 1 + round % 3;
    for (int change = 0; change < changes; ++change)
      text[at(random)] = replacements[pick(random)];
    std::string broken = testing::exercise_documents(text);
    ASSERT_EQ(broken, "") << "round " << round << ": " << text;
  }
}

} // namespace
} // namespace kavro::ai
