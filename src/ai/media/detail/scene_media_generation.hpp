#pragma once

// One new piece of generated media for one scene, whatever its kind: the inputs checked before
// anything is read, the generation started (the project with its scene, the connection that
// passed the kind's rule, the client), the text the provider is sent, the media read through the
// road its rule gives the connection's protocol (the kind's own reader, the connection's HTTP
// mapping or the asynchronous task), and the kind's own finish with the bytes in hand. A kind is a
// table: its words, its rule with its protocols and their roads, and its finish.

#include "ai/media/detail/async_image_task.hpp"
#include "ai/media/detail/generation_steps.hpp"
#include "ai/media/detail/scene_media_protocol.hpp"
#include "ai/media/generation_settings.hpp"
#include "ai/records/ai_project.hpp"
#include "ai/records/asset_revision.hpp"
#include "ai/studio/project_locks.hpp"
#include "ai/studio/service_environment.hpp"
#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::ai {

// What a kind's finish receives once the bytes are in hand.
struct SceneMediaOutcome {
  const std::string& project_id;
  const std::string& scene_id;
  const std::string& connection_id;
  // The caller's text, before anything was added for the provider.
  const std::string& source_text;
  const std::string& aspect_ratio;
  // Made through the asynchronous task, whose record the finish closes.
  bool asynchronous;
  const std::string& bytes;
  const AiServiceEnvironment& environment;
  const MediaGenerationSettings& settings;
};

struct SceneMediaKind {
  // The text's own limit (it is never blank) and the words of a refused input.
  bool (*text_within_limit)(const std::string& text);
  std::string_view input_invalid;
  const MediaConnectionRule& connection;
  // The text the provider is sent, from the caller's text and the project.
  Result<std::string> (*sent_text)(const std::string& text, const AiProject& project);
  MediaKind task_kind;
  boost::asio::awaitable<Result<AssetRevision>> (*finish)(const SceneMediaOutcome& outcome);
};

struct SceneMediaOrder {
  std::string job_id;
  std::string project_id;
  std::string scene_id;
  std::string provider_id;
  std::string text;
  std::string voice;
  AiServiceEnvironment environment;
  MediaGenerationSettings settings;
};

// Runs inside the caller's task; `kind` outlives it.
boost::asio::awaitable<Result<AssetRevision>> generate_scene_media(const SceneMediaKind& kind,
                                                                   SceneMediaOrder order);

// A fresh revision of `file` made now from the outcome's source text.
AssetRevision new_scene_revision(const SceneMediaOutcome& outcome,
                                 const std::filesystem::path& file,
                                 std::optional<std::string> aspect_ratio);

// Blocking: `change` (which holds the new revision) applied under the project's save lock, whose
// save hands the new file to the asset library, then an asynchronous task's record closed.
Status record_scene_revision(const SceneMediaOutcome& outcome, const ProjectChange& change);

} // namespace kavro::ai
