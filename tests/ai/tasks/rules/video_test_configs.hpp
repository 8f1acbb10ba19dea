/*
 * Supplies the starting objects for the video task tests and turns results into strings that
 * tables can compare. A test either edits the mapping before building an adapter from it, or edits
 * the adapter's config afterwards to get past the builder's checks.
 */
#pragma once

// Task mappings and adapters for the video rule tests: a valid mapping read from its stored
// form, changed by each case.

#include "ai/records/generic_video_config.hpp"
#include "ai/tasks/adapters.hpp"
#include "core/json/record.hpp"

#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace kavro::ai::testing {

// Names no status words, request methods or body templates, so tests that leave them alone
// exercise the defaults.
inline GenericVideoConfig valid_task_mapping() {
  auto config = json::read_record<GenericVideoConfig>(std::string_view(
      R"({"submitEndpoint":"tasks","statusEndpoint":"tasks/{id}","cancelEndpoint":"tasks/{id}/cancel",)"
      R"("idPointer":"/id","statusPointer":"/status","resultPointer":"/video/url",)"
      R"("modelField":"model","promptField":"prompt","ratioField":"ratio","durationField":"duration"})"));
  EXPECT_TRUE(config.has_value());
  return *config;
}

inline VideoAdapter adapter_for(std::string_view adapter_id, std::string_view base_url,
                                std::optional<GenericVideoConfig> config = std::nullopt,
                                std::string_view model = "m1") {
  auto adapter = build_video_adapter(base_url, "sk-test", model, adapter_id, std::move(config));
  EXPECT_TRUE(adapter.has_value()) << (adapter ? "" : adapter.error().message);
  return std::move(*adapter);
}

// Drops the value on success; tests that care about it must look at the result itself.
template <class T> std::string outcome_of(const Result<T>& result) {
  return result ? std::string("ok") : result.error().message;
}

} // namespace kavro::ai::testing
