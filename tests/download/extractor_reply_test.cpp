/*
 * Checks read_extractor_reply, which turns the script's output and exit code into either the
 * result value or an error text. The cases fix the order of the checks: size first, then JSON,
 * then whether the exit code is zero and ok is the boolean true.
 */
#include "core/json/reader.hpp"
#include "download/extract/detail/extractor_reply.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kavro::download {
namespace {

TEST(ExtractorReply, replies_are_judged_by_size_json_exit_code_and_ok) {
  struct Case {
    std::string name;
    std::string output;
    int exit_code;
    Result<json::Value> expected;
  };
  const std::string nulls = R"({"engineVersion":null,"exceptionType":null,"layer":null,)"
                            R"("reason":null,"technicalReason":null})";
  // Success takes both ok and exit code 0, so {"ok":true,"result":{}} with code 1 fails. An error
  // code that is not text falls back to kExtractorFailed, while URL_BLOCKED and INVALID_URL stand
  // alone without details.
  const std::vector<Case> cases = {
      {"success", R"( {"ok":true,"result":{"title":"t"}} )", 0,
       json::parse(R"({"title":"t"})").value()},
      {"success without result", R"({"ok":true})", 0, json::Value()},
      {"ok but failed exit", R"({"ok":true,"result":{}})", 1,
       fail(std::string(kExtractorFailed) + ": " + nulls)},
      {"ok not boolean", R"({"ok":"true"})", 0, fail(std::string(kExtractorFailed) + ": " + nulls)},
      {"not an object", "[1]", 0, fail(std::string(kExtractorFailed) + ": " + nulls)},
      {"bare codes", R"({"ok":false,"errorCode":"URL_BLOCKED","reason":"x"})", 3,
       fail("URL_BLOCKED")},
      {"invalid url", R"({"ok":false,"errorCode":"INVALID_URL"})", 0, fail("INVALID_URL")},
      {"details",
       R"({"ok":false,"errorCode":"LOGIN_REQUIRED","errorLayer":"extractor",)"
       R"("reason":"需要登录","engineVersion":"2023.03.04","technicalReason":7})",
       1,
       fail(R"(LOGIN_REQUIRED: {"engineVersion":"2023.03.04","exceptionType":null,)"
            R"("layer":"extractor","reason":"需要登录","technicalReason":7})")},
      {"code not text", R"({"ok":false,"errorCode":5})", 1,
       fail(std::string(kExtractorFailed) + ": " + nulls)},
      {"not json", R"({"ok":true} trailing)", 0, fail(kReplyInvalid)},
      {"empty", "", 0, fail(kReplyInvalid)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(read_extractor_reply(c.output, c.exit_code), c.expected) << c.name;
  // The envelope around the filler takes 23 bytes: 21 up to and including the opening quote and 2
  // for the end.
  const std::string limit =
      R"({"ok":true,"result":")" + std::string(kMaxExtractorReplyBytes - 23, 'x') + R"("})";
  ASSERT_EQ(limit.size(), kMaxExtractorReplyBytes);
  EXPECT_TRUE(read_extractor_reply(limit, 0));
  // Space after the object is accepted in the first case, so here only the size can be the cause.
  EXPECT_EQ(read_extractor_reply(limit + " ", 0), fail(kReplyTooLarge))
      << "the size comes before the JSON";
}

} // namespace
} // namespace kavro::download
