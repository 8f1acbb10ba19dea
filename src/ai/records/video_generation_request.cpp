#include "ai/records/video_generation_request.hpp"

#include "ai/records/document_json.hpp"

#include <tuple>
#include <type_traits>

namespace kavro::ai {
namespace {

json::Value as_value(const std::string& text) {
  return text;
}

json::Value as_value(const json::Value& value) {
  return value;
}

template <class T>
requires std::is_arithmetic_v<T> json::Value as_value(T number) {
  return number;
}

template <class T> json::Value as_value(const std::optional<T>& value) {
  if (!value)
    return nullptr;
  return as_value(*value);
}

template <class T> json::Value as_value(const std::vector<T>& list) {
  json::Value array = json::Value::array();
  for (const T& element : list)
    array.push_back(as_value(element));
  return array;
}

} // namespace

Result<VideoGenerationRequest> video_generation_request_from_value(json::Value value) {
  return json::read_record<VideoGenerationRequest>(value);
}

// Built member by member from the field table rather than parsed back from the compact text, so
// that provider options of any depth come over (the parser stops at 127 levels).
json::Value video_generation_request_to_value(const VideoGenerationRequest& request) {
  json::Value object = json::Value::object();
  std::apply(
      [&](const auto&... fields) {
        ((object[std::string(fields.key)] = as_value(request.*(fields.member))), ...);
      },
      VideoGenerationRequest::json_record.fields);
  return object;
}

void write_video_generation_request_compact(const VideoGenerationRequest& request,
                                            std::string& out) {
  append_compact(request, out);
}

} // namespace kavro::ai
