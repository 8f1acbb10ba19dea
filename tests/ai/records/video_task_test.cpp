/*
 * Pins the digests of video inputs and configs, since one changed byte in the digested text gives
 * the same input another fingerprint. The fingerprint tests build a service key, combine it with a
 * request, and compare the basic form with the one that applies once a request has advanced
 * inputs. The state test fixes which task states count as active. The last test reads one config
 * from two differently ordered JSON texts and expects identical output.
 */
#include "ai/records/generic_video_config.hpp"
#include "ai/records/video_task.hpp"
#include "core/crypto.hpp"
#include "tests/ai/records/record_reading.hpp"

#include <gtest/gtest.h>
#include <string>

namespace kavro::ai {
namespace {

TEST(VideoTaskFingerprint, basic_form_matches_the_known_digest) {
  // An empty third part still leaves its colon, so the key keeps its shape.
  EXPECT_EQ(video_service_key("1", "x", ""), "1:x:");
  EXPECT_EQ(basic_input_fingerprint("1:x:", "abc", "16:9", 5),
            "0d1eab76b9e9e78501103825fcb30c27e777444f0a1fb6305d315023e0c58826");
}

TEST(VideoTaskFingerprint, each_input_changes_it_and_member_order_does_not) {
  VideoGenerationRequest request = testing::basic_request("abc", "16:9", 5);
  const std::string key = video_service_key("1", "x", "m");
  const std::string basic = video_input_fingerprint(key, request, "abc", "16:9", 5);
  // Without advanced inputs the request adds nothing of its own: the digest is the basic one,
  // built from the key and the three plain values.
  EXPECT_EQ(basic, basic_input_fingerprint(key, "abc", "16:9", 5));
  EXPECT_NE(basic, video_input_fingerprint(key, request, "abd", "16:9", 5));
  EXPECT_NE(basic, video_input_fingerprint(key, request, "abc", "9:16", 5));
  EXPECT_NE(basic, video_input_fingerprint(key, request, "abc", "16:9", 6));
  EXPECT_NE(basic,
            video_input_fingerprint(video_service_key("1", "y", "m"), request, "abc", "16:9", 5));
  // An empty reference list is no advanced input.
  request.reference_images.clear();
  EXPECT_FALSE(has_advanced_video_inputs(request));

  // With provider options, the compact text is digested: two member orders, one digest.
  auto first = video_generation_request_from_value(
      *json::parse(R"({"prompt":"abc","model":"m","aspectRatio":"16:9","duration":5,)"
                   R"("providerOptions":{"b":{"y":1,"x":2},"a":[1.5]}})"));
  auto second = video_generation_request_from_value(
      *json::parse(R"({"providerOptions":{"a":[1.5],"b":{"x":2,"y":1}},"duration":5,)"
                   R"("aspectRatio":"16:9","model":"m","prompt":"abc"})"));
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_TRUE(has_advanced_video_inputs(*first));
  std::string digest = video_input_fingerprint(key, *first, "abc", "16:9", 5);
  EXPECT_EQ(digest, video_input_fingerprint(key, *second, "abc", "16:9", 5));
  std::string text = key;
  write_video_generation_request_compact(*first, text);
  // The digested text is the key followed directly by the compact request, so a change in that
  // writer's output changes these fingerprints.
  EXPECT_EQ(digest, crypto::sha256_hex(text));
  EXPECT_NE(digest, basic);

  // A seed counts by being set, not by its value, so zero is an advanced input too.
  request.seed = 0;
  EXPECT_TRUE(has_advanced_video_inputs(request));
}

TEST(VideoTaskState, active_states_are_the_four_that_may_still_be_charged) {
  for (auto state : {"submitting", "queued", "processing", "downloading"})
    EXPECT_TRUE(is_active_video_task_state(state)) << state;
  // The match is exact: a capital letter or a trailing space is enough to make a state inactive.
  for (auto state : {"ready", "failed", "cancelled", "Queued", "", "queued "})
    EXPECT_FALSE(is_active_video_task_state(state)) << state;
}

} // namespace
} // namespace kavro::ai

namespace kavro::ai {
namespace {

// A config written into an image task digest: members given in any order write the same bytes.
TEST(DocumentOrder, maps_and_json_values_in_two_orders_write_the_same_bytes_and_digest) {
  // Both texts share these members, so they differ only in the order of the members that follow.
  constexpr std::string_view required =
      R"("submitEndpoint":"s","statusEndpoint":"t","idPointer":"i","statusPointer":"p",)"
      R"("resultPointer":"r","modelField":"m","promptField":"q","ratioField":"a",)"
      R"("durationField":"d")";
  const std::string first = "{" + std::string(required) +
                            R"(,"headers":{"b":"2","a":"1","c":"3"},"query":{"y":"","x":""},)"
                            R"("bodyTemplate":{"z":{"n":1,"m":[2]},"a":true}})";
  const std::string second = "{" + std::string(required) +
                             R"(,"query":{"x":"","y":""},"headers":{"c":"3","a":"1","b":"2"},)"
                             R"("bodyTemplate":{"a":true,"z":{"m":[2],"n":1}}})";
  std::string written[2];
  for (int i = 0; i < 2; ++i) {
    auto config = json::read_record<GenericVideoConfig>(std::string_view(i == 0 ? first : second));
    ASSERT_TRUE(config.has_value()) << config.error().message;
    write_generic_video_config_compact(*config, written[i]);
  }
  EXPECT_EQ(written[0], written[1]);
  EXPECT_EQ(crypto::sha256_hex(written[0]), crypto::sha256_hex(written[1]));
  // Two equal outputs could still both be unsorted, so one map is also checked to come out ordered
  // by name.
  EXPECT_NE(written[0].find(R"("headers":{"a":"1","b":"2","c":"3"})"), std::string::npos);
}

} // namespace
} // namespace kavro::ai
