/*
 * Compares the written form of projects and video configurations, byte for byte, with stored
 * documents. An untidy input must come out as the stored pretty and compact texts, and each of
 * those must convert to itself and to the other. Documents are read both from text and from a
 * parsed value, so the two readers are held to the same result.
 */
#include "ai/records/ai_project.hpp"
#include "ai/records/generic_video_config.hpp"
#include "tests/ai/records/record_reading.hpp"
#include "tests/support/build_paths.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>

namespace kavro::ai {
namespace {

// The documents in golden/ were written by hand from the writing rules, never by these writers.
std::string golden(std::string_view name) {
  // Resolved from the source directory, so the test does not depend on where it is started. Binary
  // mode prevents line ending translation, which would break the byte comparison.
  auto path = kavro::testing::source_dir() / "tests/ai/records/golden" / name;
  std::ifstream in(path, std::ios::binary);
  // This check does not stop the test: a file that cannot be opened yields an empty text, and the
  // failure message gives its path.
  EXPECT_TRUE(in.good()) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The pretty writer needs a json::Writer with its options, while the compact one appends to a
// string; these two helpers give both the same shape.
std::string pretty_config(const GenericVideoConfig& config) {
  std::string out;
  json::Writer writer(out, pretty_document);
  write_generic_video_config_pretty(writer, config);
  return out;
}

std::string compact_config(const GenericVideoConfig& config) {
  std::string out;
  write_generic_video_config_compact(config, out);
  return out;
}

TEST(GoldenDocuments, project_messy_input_is_written_as_the_golden_forms) {
  const std::string pretty = golden("project.pretty.json");
  const std::string compact = golden("project.compact.json");
  auto messy = read_ai_project_from_text(golden("project.messy.json"));
  // Stops here on failure, since the lines below dereference the result.
  ASSERT_TRUE(messy.has_value()) << messy.error().message;
  EXPECT_EQ(write_ai_project_pretty(*messy), pretty);
  EXPECT_EQ(ai_project_to_json_string(*messy), compact);
}

TEST(GoldenDocuments, project_pretty_and_compact_convert_both_ways_from_text_and_value) {
  const std::string pretty = golden("project.pretty.json");
  const std::string compact = golden("project.compact.json");
  for (const std::string* source : {&pretty, &compact}) {
    auto from_text = read_ai_project_from_text(*source);
    ASSERT_TRUE(from_text.has_value()) << from_text.error().message;
    EXPECT_EQ(write_ai_project_pretty(*from_text), pretty);
    EXPECT_EQ(ai_project_to_json_string(*from_text), compact);
    auto value = json::parse(*source);
    ASSERT_TRUE(value.has_value());
    // The move gives up the parsed tree, so each source is parsed anew.
    auto from_value = ai_project_from_value(std::move(*value));
    ASSERT_TRUE(from_value.has_value()) << from_value.error().message;
    EXPECT_EQ(write_ai_project_pretty(*from_value), pretty);
    EXPECT_EQ(ai_project_to_json_string(*from_value), compact);
  }
}

TEST(GoldenDocuments, generic_video_config_forms) {
  const std::string pretty = golden("generic_video_config.pretty.json");
  const std::string compact = golden("generic_video_config.compact.json");
  const std::string messy = golden("generic_video_config.messy.json");
  // The untidy input joins the loop, so it too goes through both readers.
  for (const std::string* source : {&messy, &pretty, &compact}) {
    auto from_text = json::read_record<GenericVideoConfig>(std::string_view(*source));
    ASSERT_TRUE(from_text.has_value()) << from_text.error().message;
    EXPECT_EQ(pretty_config(*from_text), pretty);
    EXPECT_EQ(compact_config(*from_text), compact);
    auto from_value = json::read_record<GenericVideoConfig>(*json::parse(*source));
    ASSERT_TRUE(from_value.has_value()) << from_value.error().message;
    EXPECT_EQ(pretty_config(*from_value), pretty);
    EXPECT_EQ(compact_config(*from_value), compact);
  }
}

} // namespace
} // namespace kavro::ai
