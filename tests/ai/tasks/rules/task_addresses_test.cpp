/*
 * Checks which addresses a video task may use: the provider's own URL, the status and cancel
 * addresses built from a task id, and addresses handed back by a provider. The tests are mostly
 * tables whose rows give an input and the expected text, where a refusal is expected as its exact
 * message. Because several rows break more than one rule, the message also pins which check runs
 * first. Adapters come from the shared test helpers, apart from the OpenAI ones, which have their
 * own builder.
 */
#include "ai/tasks/task_addresses.hpp"
#include "tests/ai/tasks/rules/video_test_configs.hpp"

#include <gtest/gtest.h>

namespace kavro::ai {
namespace {

using testing::adapter_for;
using testing::outcome_of;
using testing::valid_task_mapping;

// Joins the status address and the optional cancel address with a space, so a result without a
// second address means there is no cancel address. The separator stays unambiguous because a space
// inside a task id comes out as %20.
std::string shown(const Result<ProviderTaskUrls>& urls) {
  if (!urls)
    return urls.error().message;
  return urls->status.href() + (urls->cancel ? " " + urls->cancel->href() : "");
}

TEST(AiVideoTaskAddresses, provider_url_rule) {
  const std::tuple<std::string, bool, bool> cases[] = {
      {"https://video.test/", false, true},     {"http://localhost:8080/", true, true},
      {"http://localhost:8080/", false, false}, {"http://[::1]:9/", true, true},
      {"http://127.0.0.1/", true, true},        {"http://127.0.0.2/", true, false},
      {"http://192.168.1.2/", true, false},     {"https://user@video.test/", true, false},
      {"https://:pw@video.test/", true, false}, {"ftp://video.test/", true, false},
  };
  for (const auto& [text, loopback, allowed] : cases)
    EXPECT_EQ(validate_provider_url(*url::Url::parse(text), loopback).has_value(), allowed)
        << text << " " << loopback;
  // The table compares acceptance alone, so this line fixes the message a refusal carries.
  EXPECT_EQ(validate_provider_url(*url::Url::parse("http://x.test/"), true).error().message,
            kProviderUrlRefused);
}

TEST(AiVideoTaskAddresses, connection_origin) {
  const VideoAdapter adapter = adapter_for("wan-video", "https://video.test/api/v1");
  // Port 443 is the https default and host case is folded, so the first two rows share the
  // adapter's origin; the path plays no part. The http row differs in origin as well, yet reports
  // the provider rule's message, so that rule is applied first. A bare "?" or "#" is refused even
  // with nothing after it.
  const std::pair<std::string, std::string> cases[] = {
      {"https://video.test:443/other", "ok"},
      {"https://VIDEO.test/x", "ok"},
      {"http://video.test/x", std::string(kProviderUrlRefused)},
      {"https://video.test:8443/x", std::string(kForeignTaskOrigin)},
      {"https://cdn.video.test/x", std::string(kForeignTaskOrigin)},
      {"https://video.test/x?", std::string(kForeignTaskOrigin)},
      {"https://video.test/x#", std::string(kForeignTaskOrigin)},
  };
  for (const auto& [text, outcome] : cases)
    EXPECT_EQ(outcome_of(ensure_connection_origin(adapter, *url::Url::parse(text))), outcome)
        << text;
}

TEST(AiVideoTaskAddresses, task_paths_by_adapter) {
  const std::string base = "https://video.test/api/v1";
  // Columns are adapter id, base URL, task id and the text from shown(). An id may hold slashes,
  // as "operations/abc" does, and may be up to 250 characters long; 251 is refused. Where two
  // addresses are expected they can differ, as for minimax-video, whose status path has an extra
  // "query" segment.
  const std::tuple<std::string, std::string, std::string, std::string> cases[] = {
      {"wan-video", base, "T1", "https://video.test/api/v1/tasks/T1"},
      {"ark-video", "https://video.test/api/v3", "T1",
       "https://video.test/api/v3/contents/generations/tasks/T1 "
       "https://video.test/api/v3/contents/generations/tasks/T1"},
      {"google-veo", "https://g.test/", "operations/abc", "https://g.test/v1beta/operations/abc"},
      {"google-omni", "https://g.test/", "f1", "https://g.test/v1beta/files/f1"},
      {"luma-video", "https://l.test/", "g1", "https://l.test/generations/g1"},
      {"runway-video", "https://r.test/", "r1",
       "https://r.test/v1/tasks/r1 https://r.test/v1/tasks/r1"},
      {"minimax-video", "https://m.test/", "x",
       "https://m.test/v2/query/video_generation/x https://m.test/v2/video_generation/x"},
      {"kling-compatible", "https://k.test/", "k", "https://k.test/videos/text2video/k"},
      {"wan-video", base, std::string(250, 'i'), base + "/tasks/" + std::string(250, 'i')},
      {"wan-video", base, std::string(251, 'i'), std::string(kProviderTaskIdInvalid)},
      {"wan-video", base, "", std::string(kProviderTaskIdInvalid)},
      {"wan-video", base, "a..b", std::string(kProviderTaskIdInvalid)},
      {"wan-video", base, "a?b", std::string(kProviderTaskIdInvalid)},
      {"wan-video", base, "a#b", std::string(kProviderTaskIdInvalid)},
      {"wan-video", base, "/a", std::string(kProviderTaskIdInvalid)},
      // The join refuses what the id check lets through.
      {"wan-video", base, "a%2e", std::string(kEndpointUnsafeSegment)},
      {"wan-video", base, "a/./b", std::string(kEndpointUnsafeSegment)},
      {"wan-video", base, "a b", "https://video.test/api/v1/tasks/a%20b"},
  };
  for (const auto& [id, base_url, task, outcome] : cases)
    EXPECT_EQ(shown(provider_task_url(adapter_for(id, base_url), task)), outcome) << id << task;

  GenericVideoConfig mapping = valid_task_mapping();
  // Both placeholders must be filled, not just the first.
  mapping.status_endpoint = "jobs/{id}/state/{id}";
  mapping.cancel_endpoint = std::nullopt;
  EXPECT_EQ(shown(provider_task_url(adapter_for("generic-video", base, mapping), "j7")),
            "https://video.test/api/v1/jobs/j7/state/j7");
  // A status endpoint without {id} is used as it stands. The cancel endpoint starts with "v1" and
  // the base ends in "/v1"; the joined address holds that segment once, giving /api/v1/stop/j7.
  mapping.status_endpoint = "poll";
  mapping.cancel_endpoint = "v1/stop/{id}";
  EXPECT_EQ(shown(provider_task_url(adapter_for("generic-video", base, mapping), "j7")),
            "https://video.test/api/v1/poll https://video.test/api/v1/stop/j7");
  VideoAdapter bare = adapter_for("generic-video", base, mapping);
  // Removing the mapping after the build makes the lookup itself report its absence. Resolving an
  // endpoint does not depend on the mapping: the absolute address below is refused for not being
  // relative.
  bare.config.reset();
  EXPECT_EQ(shown(provider_task_url(bare, "j7")), kTaskMappingMissing);
  EXPECT_EQ(outcome_of(resolve_task_url(bare, "https://evil.test/x")), kEndpointNotRelative);
}

TEST(AiVideoTaskAddresses, openai_addresses) {
  // The three spellings must lead to one address: "v1" is added when the base lacks it and not
  // doubled when it is there.
  for (const char* base : {"https://o.test/v1", "https://o.test/v1/", "https://o.test"}) {
    auto adapter = build_openai_video_adapter(base, "k", "sora");
    EXPECT_EQ(openai_video_task_url(*adapter, std::nullopt)->href(), "https://o.test/v1/videos")
        << base;
  }
  auto proxy = build_openai_video_adapter("https://o.test/proxy/v1", "k", "sora");
  EXPECT_EQ(openai_video_task_url(*proxy, std::nullopt)->href(), "https://o.test/proxy/v1/videos");
  EXPECT_EQ(openai_video_task_url(*proxy, std::string(200, 'a'))->href(),
            "https://o.test/proxy/v1/videos/" + std::string(200, 'a'));
  // This id rule is tighter than the one for the other adapters: 200 characters instead of 250,
  // and neither a dot nor a slash.
  for (std::string id :
       {std::string(201, 'a'), std::string("a.b"), std::string("a/b"), std::string("")})
    EXPECT_EQ(outcome_of(openai_video_task_url(*proxy, id)), kProviderTaskIdInvalid) << id;
}

TEST(AiVideoTaskAddresses, returned_addresses) {
  const url::Url base = *url::Url::parse("https://queue.test/fal");
  // Returned addresses are compared by origin, so "/requests/1/status" passes although the base
  // path is "/fal". A query makes an address foreign even on the right host, and a relative
  // address is invalid rather than resolved against the base.
  const std::pair<std::string, std::string> cases[] = {
      {"https://queue.test/requests/1/status", "ok"},
      {"https://queue.test/requests/1/status?logs=1", std::string(kReturnedTaskUrlForeign)},
      {"https://other.test/requests/1", std::string(kReturnedTaskUrlForeign)},
      {"http://queue.test/requests/1", std::string(kProviderUrlRefused)},
      {"/requests/1", std::string(kReturnedTaskUrlInvalid)},
  };
  for (const auto& [text, outcome] : cases)
    EXPECT_EQ(outcome_of(accept_returned_task_url(base, text)), outcome) << text;
}

} // namespace
} // namespace kavro::ai
