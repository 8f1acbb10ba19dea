/*
 * Reads provider replies and turns them into a task state, a video address or decoded bytes, and
 * prepares the extra result request of a mapped service. Built-in tables say where each known
 * adapter keeps its status word and result link; an adapter without a row falls back to the
 * pointers and word lists of its mapping. Both routes share the same lookup and matching helpers.
 * Nothing is sent from here: callers pass in a parsed reply and act on the returned value or
 * error.
 */
#include "ai/tasks/task_states.hpp"

#include "ai/tasks/task_addresses.hpp"
#include "ai/transport/safe_mapping.hpp"
#include "core/http/header.hpp"
#include "core/text/base64.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace kavro::ai {

namespace {

// One adapter's status words and the pointer to them in its reply. Words are compared exactly,
// including case, so "RUNNING" and "running" are different words.
struct StatusVocabulary {
  std::string_view adapter_id;
  std::string_view pointer;
  std::vector<std::string_view> pending;
  std::vector<std::string_view> running;
  std::vector<std::string_view> succeeded;
  std::vector<std::string_view> failed;
};

// The table is built on the first call and then shared. TaskState has no value for a cancelled or
// expired task, so those words are listed as failed. "google-veo" has no row because its replies
// carry no status word and veo_state reads them.
const std::vector<StatusVocabulary>& status_vocabularies() {
  static const std::vector<StatusVocabulary> table{
      {"wan-video",
       "/output/task_status",
       {"PENDING"},
       {"RUNNING"},
       {"SUCCEEDED"},
       {"FAILED", "CANCELED", "UNKNOWN"}},
      {"ark-video",
       "/status",
       {"queued"},
       {"running"},
       {"succeeded"},
       {"failed", "cancelled", "expired"}},
      {"kling-compatible",
       "/data/task_status",
       {"submitted"},
       {"processing"},
       {"succeed"},
       {"failed"}},
      {"luma-video", "/state", {"queued"}, {"processing"}, {"completed"}, {"failed"}},
      {"google-omni", "/state", {"STATE_UNSPECIFIED"}, {"PROCESSING"}, {"ACTIVE"}, {"FAILED"}},
      {"runway-video",
       "/status",
       {"PENDING", "THROTTLED"},
       {"RUNNING"},
       {"SUCCEEDED"},
       {"FAILED", "CANCELLED"}},
      {"minimax-video",
       "/task/status",
       {"queued"},
       {"running", "processing"},
       {"succeeded"},
       {"failed", "cancelled"}},
  };
  return table;
}

// "google-omni" is absent because video_result_url builds its address from the task id. A "0" in a
// pointer picks the first element of an array, so further videos in a reply are not looked at.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> result_pointers{{
    {"wan-video", "/output/video_url"},
    {"ark-video", "/content/video_url"},
    {"kling-compatible", "/data/task_result/videos/0/url"},
    {"google-veo", "/response/generateVideoResponse/generatedSamples/0/video/uri"},
    {"luma-video", "/output/0/url"},
    {"runway-video", "/output/0"},
    {"minimax-video", "/task/content/url"},
}};

// The word type is left open so that the built-in table and a mapping's own lists can share one
// search.
template <class Word> bool holds(const std::vector<Word>& words, std::string_view word) {
  return std::ranges::find(words, word) != words.end();
}

// Looks up the word at the pointer and tries the lists in order: pending, running, succeeded,
// failed. If a mapping puts one word in two lists, the earlier list wins. For "luma-video",
// {"state": "completed"} is in the third list and gives Succeeded; "done" is in none and gives an
// error.
template <class Word>
Result<TaskState> state_of(const json::Value& reply, std::string_view pointer,
                           const std::vector<Word>& pending, const std::vector<Word>& running,
                           const std::vector<Word>& succeeded, const std::vector<Word>& failed) {
  auto found = resolve_mapping_path(reply, pointer);
  if (!found)
    return std::unexpected(found.error());
  if (!*found || !(*found)->is_string())
    return fail(kTaskStatusFieldMissing);
  const std::string& word = (*found)->get_ref<const std::string&>();
  if (holds(pending, word))
    return TaskState::Pending;
  if (holds(running, word))
    return TaskState::Running;
  if (holds(succeeded, word))
    return TaskState::Succeeded;
  if (holds(failed, word))
    return TaskState::Failed;
  return fail(kTaskStatusUnknown);
}

Result<TaskState> veo_state(const json::Value& reply) {
  // Only a reported error fails the operation: a running operation may carry "error": null, and
  // reading that as a failure would let the scene pay for a second task.
  if (const json::Value* error = json::find_member(reply, "error"); error && !error->is_null())
    return TaskState::Failed;
  // Read after the error, so "done": true together with an error still counts as failed. A
  // missing, false or non-boolean "done" means the task is still running; Pending is not reported
  // for this adapter.
  const json::Value* done = json::find_member(reply, "done");
  if (done && done->is_boolean() && done->get<bool>())
    return TaskState::Succeeded;
  return TaskState::Running;
}

// A null pointer inside a successful result means that no string was found, which lets each caller
// give its own message; an error means the lookup itself failed. The pointer refers into the
// reply, which must outlive it.
Result<const json::Value*> found_string(const json::Value& reply, std::string_view pointer) {
  auto found = resolve_mapping_path(reply, pointer);
  if (!found)
    return std::unexpected(found.error());
  if (!*found || !(*found)->is_string())
    return static_cast<const json::Value*>(nullptr);
  return *found;
}

// Matches one top-level member against a fixed table. A reply that is not an object, a member that
// is missing or not a string, and an unlisted word all end in the same error.
template <std::size_t N>
Result<TaskState>
state_of_word(const json::Value& reply, std::string_view member,
              const std::array<std::pair<std::string_view, TaskState>, N>& words) {
  const json::Value* word = reply.is_object() ? json::find_member(reply, member) : nullptr;
  if (word != nullptr && word->is_string()) {
    for (const auto& [text, state] : words) {
      if (word->get_ref<const std::string&>() == text)
        return state;
    }
  }
  return fail(kVideoStatusIncompatible);
}

} // namespace

std::string_view task_state_name(TaskState state) {
  switch (state) {
  case TaskState::Pending:
    return "Pending";
  case TaskState::Running:
    return "Running";
  case TaskState::Succeeded:
    return "Succeeded";
  case TaskState::Failed:
    break;
  }
  // Failed leaves the switch to arrive here, so the function also returns a name for a value
  // outside the enum.
  return "Failed";
}

// Built-in knowledge comes before the mapping: the config's pointer and words count only for an
// adapter id that has no vocabulary row and is not "google-veo".
Result<TaskState> map_task_status(const VideoAdapter& adapter, const json::Value& reply) {
  if (adapter.adapter_id == "google-veo")
    return veo_state(reply);
  for (const StatusVocabulary& row : status_vocabularies()) {
    if (row.adapter_id == adapter.adapter_id)
      return state_of(reply, row.pointer, row.pending, row.running, row.succeeded, row.failed);
  }
  if (!adapter.config)
    return fail(kStatusMappingMissing);
  const GenericVideoConfig& config = *adapter.config;
  return state_of(reply, config.status_pointer, config.queued, config.processing, config.succeeded,
                  config.failed);
}

// The returned address may lie on another host than the connection, since only its scheme,
// credentials and host are tested. It must not be taken for an address that passes
// ensure_connection_origin.
Result<url::Url> video_result_url(const VideoAdapter& adapter, const json::Value& reply,
                                  std::string_view task_id) {
  if (adapter.adapter_id == "google-omni") {
    auto url = resolve_task_url(adapter, "v1beta/files/" + std::string(task_id) + ":download");
    if (!url)
      return url;
    // Added only after resolve_task_url, whose origin check refuses any address with a query. For
    // id "f1" the path ends in "v1beta/files/f1:download" and then gains "?alt=media".
    url->set_query("alt=media");
    return url;
  }
  std::optional<std::string_view> pointer;
  for (const auto& [id, row_pointer] : result_pointers) {
    if (id == adapter.adapter_id)
      pointer = row_pointer;
  }
  if (!pointer) {
    if (!adapter.config)
      return fail(kResultMappingMissing);
    pointer = adapter.config->result_pointer;
  }
  auto found = found_string(reply, *pointer);
  if (!found)
    return std::unexpected(found.error());
  if (!*found)
    return fail(kResultUrlMissing);
  // Parsed against the base URL, so a provider may return a relative link as well as a full one.
  auto url = url::Url::parse((*found)->get_ref<const std::string&>(), adapter.base_url);
  if (!url)
    return fail(kResultUrlInvalid);
  if (auto valid = validate_provider_url(*url, true); !valid)
    return std::unexpected(valid.error());
  return url;
}

Result<std::vector<std::uint8_t>> decode_inline_video_result(const VideoAdapter& adapter,
                                                             const json::Value& reply) {
  if (!adapter.config)
    return fail(kAsyncResultMappingMissing);
  auto found = found_string(reply, adapter.config->result_pointer);
  if (!found)
    return std::unexpected(found.error());
  if (!*found)
    return fail(kInlineResultMissing);
  std::string_view payload = (*found)->get_ref<const std::string&>();
  // Text without the "data:" prefix is taken as bare Base64. Otherwise the eight characters of
  // ";base64," and all before them are dropped: "data:video/mp4;base64,AAAA" leaves "AAAA".
  if (payload.size() > 4 && payload.starts_with("data:")) {
    const auto marker = payload.find(";base64,");
    if (marker == std::string_view::npos)
      return fail(kInlineDataUriInvalid);
    payload.remove_prefix(marker + 8);
  }
  // Bounded before decoding: the Base64 text of more than 25 MiB is refused unread.
  if (payload.size() / 4 * 3 > kInlineResultLimit + 2)
    return fail(kInlineResultSize);
  auto bytes = text::decode_base64(payload);
  if (!bytes)
    return fail(kInlineBase64Invalid);
  if (bytes->empty() || bytes->size() > kInlineResultLimit)
    return fail(kInlineResultSize);
  return std::move(*bytes);
}

Result<json::Value> expand_task_template(const json::Value& request_template,
                                         std::string_view task_id, std::string_view model) {
  TemplateVariables variables;
  variables["TASK_ID"] = std::string(task_id);
  variables["MODEL"] = std::string(model);
  return expand_request_template(request_template, variables);
}

Result<std::optional<ResultRequest>> build_result_request(const VideoAdapter& adapter,
                                                          const TaskRequestContext& context) {
  if (adapter.adapter_id != "generic-video")
    return std::optional<ResultRequest>();
  if (!adapter.config)
    return fail(kAsyncResultMappingMissing);
  const GenericVideoConfig& config = *adapter.config;
  // Compared as text. When the result lies at the status address, the result call repeats the
  // status call's method and body unless the mapping sets its own; at another address the defaults
  // are GET and no body.
  const bool same_address = context.result_url == context.status_url;
  ResultRequest request;
  if (config.result_method)
    request.method = *config.result_method;
  else
    request.method = same_address ? config.status_method : "GET";
  // HTTP methods and header names follow the same token grammar, so the header name check also
  // keeps spaces and line breaks out of the method.
  if (!http::is_header_name(request.method))
    return fail(kResultMethodInvalid);
  const json::Value* body_template = nullptr;
  if (config.result_body_template)
    body_template = &*config.result_body_template;
  else if (same_address && config.status_body_template)
    body_template = &*config.status_body_template;
  if (body_template) {
    auto body = expand_task_template(*body_template, context.task_id, adapter.model);
    if (!body)
      return std::unexpected(body.error());
    request.body = std::move(*body);
  }
  return std::optional<ResultRequest>(std::move(request));
}

// A word outside these four, such as "cancelled", is an error and not Failed.
Result<TaskState> openai_task_state(const json::Value& reply) {
  static constexpr std::array<std::pair<std::string_view, TaskState>, 4> words = {{
      {"queued", TaskState::Pending},
      {"in_progress", TaskState::Running},
      {"completed", TaskState::Succeeded},
      {"failed", TaskState::Failed},
  }};
  return state_of_word(reply, "status", words);
}

Result<TaskState> fal_task_state(const json::Value& reply) {
  // Tested before the status word, so a reply that says "COMPLETED" but carries an error is
  // failed. A null error is ignored.
  if (const json::Value* error = json::find_member(reply, "error");
      error != nullptr && !error->is_null())
    return TaskState::Failed;
  static constexpr std::array<std::pair<std::string_view, TaskState>, 5> words = {{
      {"IN_QUEUE", TaskState::Pending},
      {"IN_PROGRESS", TaskState::Running},
      {"COMPLETED", TaskState::Succeeded},
      {"FAILED", TaskState::Failed},
      {"CANCELLED", TaskState::Failed},
  }};
  return state_of_word(reply, "status", words);
}

Result<url::Url> fal_result_url(const json::Value& reply) {
  auto link = resolve_mapping_path(reply, "/video/url");
  // A failed lookup, a missing link and a link that is not a string share one message.
  if (!link || *link == nullptr || !(*link)->is_string())
    return fail(kFalResultLinkMissing);
  auto source = url::Url::parse((*link)->get_ref<const std::string&>());
  if (!source)
    return fail(kVideoContentUrlInvalid);
  return std::move(*source);
}

} // namespace kavro::ai
