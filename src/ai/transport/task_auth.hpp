#pragma once

// How the requests of an asynchronous provider task present the key: by the adapter kind and,
// for a user-defined task mapping, by its style; then the mapping's extra headers and query with
// the key put in for "${API_KEY}", and the fixed headers two services need. Every submit, status,
// result and cancel request of a task passes through here, so a task presents its key one way.

#include "ai/records/generic_video_config.hpp"
#include "ai/transport/client.hpp"

#include <optional>
#include <string>

namespace kavro::ai {

// What a task adapter holds for its requests.
struct TaskAuth {
  std::string adapter_id;
  // In clear, for this request only; possibly empty.
  std::string api_key;
  std::optional<GenericVideoConfig> config;
};

// The request with the authentication, the extra headers and query pairs and the fixed headers
// appended (never replacing a header already there). A value the request cannot carry leaves it
// not valid(), and the send refuses it.
PreparedRequest apply_task_auth(const TaskAuth& auth, const PreparedRequest& request);

} // namespace kavro::ai
