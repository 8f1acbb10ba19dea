/*
 * Checks how a provider's replies about a video task are read: the state a reply stands for, the
 * address of the finished video, the bytes of a video sent inline, and the extra request that may
 * be needed to fetch a result. Built-in adapters have their own status words and reply layouts,
 * while the generic-video adapter takes both from its mapping. Several tests change or remove that
 * mapping after the adapter is built, so that the reading code and not the builder has to answer.
 */
#include "ai/tasks/task_addresses.hpp"
#include "ai/tasks/task_states.hpp"
#include "ai/transport/safe_mapping.hpp"
#include "core/text/base64.hpp"
#include "tests/ai/tasks/rules/video_test_configs.hpp"

#include <gtest/gtest.h>

namespace kavro::ai {
namespace {

using testing::adapter_for;
using testing::outcome_of;
using testing::valid_task_mapping;

// State names and error messages share one string form, which lets a table expect either in the
// same column.
std::string state_text(const Result<TaskState>& state) {
  if (!state)
    return state.error().message;
  return std::string(task_state_name(*state));
}

std::string mapped(const VideoAdapter& adapter, std::string_view reply) {
  return state_text(map_task_status(adapter, json::Value::parse(reply)));
}

TEST(AiVideoTaskStates, vocabularies_by_adapter) {
  // The two failures are distinct: "unknown" means a status word was read but is not in the
  // adapter's vocabulary, "missing" means no string was found where the adapter looks, as with
  // {"status":3} or a reply that is an array.
  const std::string unknown(kTaskStatusUnknown);
  const std::string missing(kTaskStatusFieldMissing);
  // Words match exactly, including case: wan-video knows "PENDING" but not "pending", and
  // kling-compatible knows "succeed" but not "succeeded". A provider's own "UNKNOWN" is a known
  // word and maps to Failed. For google-veo a non-null error wins over "done", even an empty
  // object, and the string "true" does not count as done.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"wan-video", R"({"output":{"task_status":"PENDING"}})", "Pending"},
      {"wan-video", R"({"output":{"task_status":"RUNNING"}})", "Running"},
      {"wan-video", R"({"output":{"task_status":"SUCCEEDED"}})", "Succeeded"},
      {"wan-video", R"({"output":{"task_status":"CANCELED"}})", "Failed"},
      {"wan-video", R"({"output":{"task_status":"UNKNOWN"}})", "Failed"},
      {"wan-video", R"({"output":{"task_status":"pending"}})", unknown},
      {"ark-video", R"({"status":"queued"})", "Pending"},
      {"ark-video", R"({"status":"expired"})", "Failed"},
      {"ark-video", R"({"status":"running"})", "Running"},
      {"kling-compatible", R"({"data":{"task_status":"submitted"}})", "Pending"},
      {"kling-compatible", R"({"data":{"task_status":"succeed"}})", "Succeeded"},
      {"kling-compatible", R"({"data":{"task_status":"succeeded"}})", unknown},
      {"luma-video", R"({"state":"completed"})", "Succeeded"},
      {"luma-video", R"({"state":"processing"})", "Running"},
      {"google-omni", R"({"state":"STATE_UNSPECIFIED"})", "Pending"},
      {"google-omni", R"({"state":"ACTIVE"})", "Succeeded"},
      {"runway-video", R"({"status":"THROTTLED"})", "Pending"},
      {"runway-video", R"({"status":"CANCELLED"})", "Failed"},
      {"minimax-video", R"({"task":{"status":"processing"}})", "Running"},
      {"minimax-video", R"({"task":{"status":"cancelled"}})", "Failed"},
      {"ark-video", R"({"status":3})", missing},
      {"ark-video", R"({"state":"queued"})", missing},
      {"ark-video", R"([1])", missing},
      // Veo: the members "error" and "done" decide; a null error is no error.
      {"google-veo", R"({"done":false,"error":null})", "Running"},
      {"google-veo", R"({"done":true,"error":null})", "Succeeded"},
      {"google-veo", R"({"done":false,"error":{"code":3}})", "Failed"},
      {"google-veo", R"({"done":true,"error":{}})", "Failed"},
      {"google-veo", R"({})", "Running"},
      {"google-veo", R"({"done":"true"})", "Running"},
      {"google-veo", R"({"done":true})", "Succeeded"},
  };
  for (const auto& [id, reply, outcome] : cases)
    EXPECT_EQ(mapped(adapter_for(id, "https://v.test/"), reply), outcome) << id << reply;
}

TEST(AiVideoTaskStates, mapping_vocabularies_take_the_earlier_list) {
  GenericVideoConfig config = valid_task_mapping();
  // The mapping names no status words, so the replies below are matched against the default lists,
  // again with case respected.
  const VideoAdapter defaults = adapter_for("generic-video", "https://v.test/", config);
  EXPECT_EQ(mapped(defaults, R"({"status":"queued"})"), "Pending");
  EXPECT_EQ(mapped(defaults, R"({"status":"running"})"), "Running");
  EXPECT_EQ(mapped(defaults, R"({"status":"completed"})"), "Succeeded");
  EXPECT_EQ(mapped(defaults, R"({"status":"cancelled"})"), "Failed");
  EXPECT_EQ(mapped(defaults, R"({"status":"QUEUED"})"), kTaskStatusUnknown);
  // The dotted "$.job.state" form is accepted here as well as the slash form used by the stored
  // mapping.
  config.status_pointer = "$.job.state";
  config.queued = {"x"};
  // Words are repeated across lists on purpose. "same" stands in processing and succeeded and
  // reads as Running; "done" stands in succeeded and failed and reads as Succeeded, so the earlier
  // list wins in both cases.
  config.processing = {"same"};
  config.succeeded = {"same", "done"};
  config.failed = {"done"};
  const VideoAdapter custom = adapter_for("generic-video", "https://v.test/", config);
  EXPECT_EQ(mapped(custom, R"({"job":{"state":"same"}})"), "Running");
  EXPECT_EQ(mapped(custom, R"({"job":{"state":"done"}})"), "Succeeded");
  // The malformed pointer is put straight into a copy of a built adapter. The reply is an empty
  // object, yet the pointer's own error is reported and not a missing field.
  config.status_pointer = "$..state";
  VideoAdapter broken = custom;
  broken.config = config;
  EXPECT_EQ(mapped(broken, R"({})"), kPathBadField);
  broken.config.reset();
  EXPECT_EQ(mapped(broken, R"({})"), kStatusMappingMissing);
}

TEST(AiVideoTaskStates, result_pointers) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"wan-video", R"({"output":{"video_url":"https://cdn.test/a.mp4"}})",
       "https://cdn.test/a.mp4"},
      {"ark-video", R"({"content":{"video_url":"https://cdn.test/b.mp4"}})",
       "https://cdn.test/b.mp4"},
      {"kling-compatible", R"({"data":{"task_result":{"videos":[{"url":"https://k.test/c"}]}}})",
       "https://k.test/c"},
      {"google-veo",
       R"({"response":{"generateVideoResponse":{"generatedSamples":[{"video":{"uri":"https://g.test/v"}}]}}})",
       "https://g.test/v"},
      {"luma-video", R"({"output":[{"url":"https://l.test/v"}]})", "https://l.test/v"},
      {"runway-video", R"({"output":["https://r.test/v"]})", "https://r.test/v"},
      {"minimax-video", R"({"task":{"content":{"url":"/files/v.mp4"}}})",
       "https://v.test/files/v.mp4"},
      {"google-omni", R"({})", "https://v.test/base/v1beta/files/f1:download?alt=media"},
      {"ark-video", R"({"content":{}})", std::string(kResultUrlMissing)},
      {"ark-video", R"({"content":{"video_url":5}})", std::string(kResultUrlMissing)},
      {"ark-video", R"({"content":{"video_url":"https://u:p@cdn.test/x"}})",
       std::string(kProviderUrlRefused)},
      {"ark-video", R"({"content":{"video_url":"http://cdn.test/x"}})",
       std::string(kProviderUrlRefused)},
      {"ark-video", R"({"content":{"video_url":"https://[zz/"}})", std::string(kResultUrlInvalid)},
  };
  for (const auto& [id, reply, outcome] : cases) {
    // The id "f1" shows up in the google-omni address; the other expected addresses do not contain
    // it.
    auto url =
        video_result_url(adapter_for(id, "https://v.test/base/"), json::Value::parse(reply), "f1");
    EXPECT_EQ(url ? url->href() : url.error().message, outcome) << id;
  }
  VideoAdapter generic = adapter_for("generic-video", "https://v.test/", valid_task_mapping());
  EXPECT_EQ(
      video_result_url(generic, json::Value::parse(R"({"video":{"url":"https://c.test/v"}})"), "f1")
          ->href(),
      "https://c.test/v");
  generic.config.reset();
  EXPECT_EQ(outcome_of(video_result_url(generic, json::Value::object(), "f1")),
            kResultMappingMissing);
}

TEST(AiVideoTaskStates, inline_results) {
  VideoAdapter adapter = adapter_for("generic-video", "https://v.test/", valid_task_mapping());
  // Places the value at /video/url, where the mapping's result pointer looks. The adapter is
  // captured by reference, so removing its config at the end of the test affects the last call.
  auto decoded = [&](json::Value value) {
    auto bytes = decode_inline_video_result(adapter, {{"video", {{"url", std::move(value)}}}});
    return bytes ? std::string(bytes->begin(), bytes->end()) : bytes.error().message;
  };
  // The payload decodes to eight bytes: three zeros, 0x18, then "ftyp". The length is passed
  // because a plain C string would end at the first zero byte, and the literal is split so that
  // the "f" is not read as another hex digit of \x18.
  EXPECT_EQ(decoded("data:video/mp4;base64,AAAAGGZ0eXA="), std::string("\0\0\0\x18"
                                                                       "ftyp",
                                                                       8));
  EXPECT_EQ(decoded("AAAAGGZ0eXA="), std::string("\0\0\0\x18"
                                                 "ftyp",
                                                 8));
  // A data URI has to declare base64, and the base64 text itself is read strictly: dropping the
  // final "=" or putting a space inside is refused.
  EXPECT_EQ(decoded("data:video/mp4,AAAA"), kInlineDataUriInvalid);
  EXPECT_EQ(decoded("AAAAGGZ0eXA"), kInlineBase64Invalid);
  EXPECT_EQ(decoded("AAAA GGZ0eXA="), kInlineBase64Invalid);
  EXPECT_EQ(decoded(""), kInlineResultSize);
  EXPECT_EQ(decoded(5), kInlineResultMissing);
  // The limit counts decoded bytes, not the longer base64 text, and is inclusive: exactly
  // kInlineResultLimit bytes pass and one more is refused.
  const std::string limit(kInlineResultLimit, 'v');
  EXPECT_EQ(decoded(text::encode_base64(limit)).size(), kInlineResultLimit);
  EXPECT_EQ(decoded(text::encode_base64(limit + "v")), kInlineResultSize);
  adapter.config.reset();
  EXPECT_EQ(decoded("AAAA"), kAsyncResultMappingMissing);
}

TEST(AiVideoTaskStates, result_request_shape) {
  GenericVideoConfig config = valid_task_mapping();
  // Captures config by reference, so a call sees the edits made since the previous one. The answer
  // is an error message, "none" when no request is needed, or the method followed by the body if
  // there is one.
  auto shape = [&](std::string_view status, std::string_view result) {
    // Set after building: the builder's own checks would refuse some of these mappings.
    VideoAdapter adapter =
        adapter_for("generic-video", "https://v.test/", valid_task_mapping(), "mx");
    adapter.config = config;
    auto request = build_result_request(adapter, {"t9", status, result});
    if (!request)
      return request.error().message;
    if (!*request)
      return std::string("none");
    return (*request)->method + ((*request)->body ? " " + (*request)->body->dump() : "");
  };
  config.status_method = "POST";
  config.status_body_template = json::Value{{"id", "${TASK_ID}"}};
  // With separate addresses the result request does not inherit the status request's POST or body
  // and falls back to a bare GET. When both addresses are equal, as in the next check, the status
  // method and body are used, with ${TASK_ID} filled in as t9.
  EXPECT_EQ(shape("https://v.test/s", "https://v.test/r"), "GET");
  EXPECT_EQ(shape("https://v.test/s", "https://v.test/s"), R"(POST {"id":"t9"})");
  // A result body is sent even with the default GET; ${MODEL} comes from the model the adapter was
  // built with, "mx".
  config.result_body_template = json::Value{{"m", "${MODEL}"}, {"t", "${TASK_ID}"}};
  EXPECT_EQ(shape("https://v.test/s", "https://v.test/r"), R"(GET {"m":"mx","t":"t9"})");
  config.result_method = "POST";
  EXPECT_EQ(shape("https://v.test/s", "https://v.test/r"), R"(POST {"m":"mx","t":"t9"})");
  config.result_body_template = json::Value{{"x", "${OTHER}"}};
  EXPECT_EQ(shape("a", "b"), kTemplateUnknownVariable);
  // The template still holds its unknown variable, so this result shows that the method is checked
  // before the body is filled in.
  config.result_method = "BAD METHOD";
  EXPECT_EQ(shape("a", "b"), "结果请求方法无效");
  // Success without a request is a valid outcome: the first check shows there is no error, the
  // second that the optional inside is empty.
  EXPECT_EQ(outcome_of(
                build_result_request(adapter_for("wan-video", "https://v.test/"), {"t", "a", "b"})),
            "ok");
  EXPECT_FALSE(build_result_request(adapter_for("wan-video", "https://v.test/"), {"t", "a", "b"})
                   ->has_value());
}

} // namespace
} // namespace kavro::ai
