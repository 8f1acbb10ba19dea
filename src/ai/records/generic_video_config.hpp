#pragma once

// The stored form of a user-defined asynchronous HTTP task mapping (submit, poll, fetch, cancel).
// Only JSON kinds are tested here: every value is kept exactly as read; what the values may be is
// the video generation's test.
//
// Where it is optional (a provider profile's `videoConfig`, a model binding's `video`) the
// containing record declares a std::optional<GenericVideoConfig> field: null is no configuration.
// An image task's `config` is a plain GenericVideoConfig field, which refuses null.

#include "ai/records/file_field.hpp"
#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kavro::ai {

std::string default_auth_style();
std::string default_status_method();
std::string default_cancel_method();
std::vector<std::string> default_queued_statuses();
std::vector<std::string> default_processing_statuses();
std::vector<std::string> default_succeeded_statuses();
std::vector<std::string> default_failed_statuses();

struct GenericVideoConfig {
  std::optional<std::string> create_method;
  std::optional<json::Value> body_template;
  std::optional<json::Value> status_body_template;
  std::optional<json::Value> cancel_body_template;
  // Ordered by name, so that a written config (and the image task digest made from it) is the
  // same in every run.
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;
  std::optional<std::string> auth_header;
  std::optional<std::string> auth_prefix;
  std::optional<std::uint64_t> poll_interval_seconds;
  std::optional<std::uint64_t> timeout_seconds;
  std::optional<std::string> result_endpoint;
  std::optional<std::string> result_response_type;
  std::optional<std::string> result_method;
  std::optional<json::Value> result_body_template;
  std::optional<std::string> error_pointer;
  std::vector<FileField> file_fields;
  std::string submit_endpoint;
  std::string status_endpoint;
  std::optional<std::string> cancel_endpoint;
  std::string id_pointer;
  std::string status_pointer;
  std::string result_pointer;
  std::string model_field;
  std::string prompt_field;
  std::string ratio_field;
  std::string duration_field;
  std::optional<std::string> image_field;
  std::string auth;
  std::string status_method;
  std::string cancel_method;
  std::vector<std::string> queued;
  std::vector<std::string> processing;
  std::vector<std::string> succeeded;
  std::vector<std::string> failed;

  friend bool operator==(const GenericVideoConfig&, const GenericVideoConfig&) = default;

  using G = GenericVideoConfig;
  static constexpr auto json_record =
      json::record(
          "struct GenericVideoConfig", json::optional_field("createMethod", &G::create_method),
          json::optional_field("bodyTemplate", &G::body_template),
          json::optional_field("statusBodyTemplate", &G::status_body_template),
          json::optional_field("cancelBodyTemplate", &G::cancel_body_template),
          json::optional_field("query", &G::query), json::optional_field("headers", &G::headers),
          json::optional_field("authHeader", &G::auth_header),
          json::optional_field("authPrefix", &G::auth_prefix),
          json::optional_field("pollIntervalSeconds", &G::poll_interval_seconds),
          json::optional_field("timeoutSeconds", &G::timeout_seconds),
          json::optional_field("resultEndpoint", &G::result_endpoint),
          json::optional_field("resultResponseType", &G::result_response_type),
          json::optional_field("resultMethod", &G::result_method),
          json::optional_field("resultBodyTemplate", &G::result_body_template),
          json::optional_field("errorPointer", &G::error_pointer),
          json::optional_field("fileFields", &G::file_fields),
          json::field("submitEndpoint", &G::submit_endpoint),
          json::field("statusEndpoint", &G::status_endpoint),
          // Optional in the object form, but its element is required in the array form.
          json::field("cancelEndpoint", &G::cancel_endpoint),
          json::field("idPointer", &G::id_pointer),
          json::field("statusPointer", &G::status_pointer),
          json::field("resultPointer", &G::result_pointer),
          json::field("modelField", &G::model_field), json::field("promptField", &G::prompt_field),
          json::field("ratioField", &G::ratio_field),
          json::field("durationField", &G::duration_field),
          json::optional_field("imageField", &G::image_field),
          json::optional_field("auth", &G::auth, &default_auth_style),
          json::optional_field("statusMethod", &G::status_method, &default_status_method),
          json::optional_field("cancelMethod", &G::cancel_method, &default_cancel_method),
          json::optional_field("queued", &G::queued, &default_queued_statuses),
          json::optional_field("processing", &G::processing, &default_processing_statuses),
          json::optional_field("succeeded", &G::succeeded, &default_succeeded_statuses),
          json::optional_field("failed", &G::failed, &default_failed_statuses))
          .signed_exponents_in_messages();
};

// Appends the compact JSON object (profiles sent to the front end, image task digests).
void write_generic_video_config_compact(const GenericVideoConfig& config, std::string& out);
// Writes the object in the layout of the writer in hand, at its current depth (ai-providers.json,
// image task files).
void write_generic_video_config_pretty(json::Writer& writer, const GenericVideoConfig& config);

} // namespace kavro::ai
