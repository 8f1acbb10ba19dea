/*
 * Registers the commands that list, save and delete AI projects, and turns stored projects into
 * JSON text for the replies. Each handler holds a share of one environment copy, calls the store
 * or the locked save, and passes a failure on unchanged.
 */
#include "ai/service/ai_commands.hpp"

#include "ai/records/document_json.hpp"
#include "ai/service/project_locks.hpp"
#include "ai/service/project_store.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kavro::ai {
namespace {

using shell::arg;
using shell::JsonText;
using Environment = std::shared_ptr<const AiServiceEnvironment>;

JsonText project_json(const AiProject& project) {
  JsonText json;
  write_ai_project_compact(project, json.text);
  return json;
}

// Registration stops at the first command the registry refuses and returns that status; commands
// added before it are not taken back here.
Status register_project_commands(shell::CommandRegistry& registry, const Environment& env) {
  if (auto added = registry.add("ai_list_projects",
                                [env]() -> Result<JsonText> {
                                  auto projects = list_projects(*env);
                                  if (!projects)
                                    return fail(std::move(projects.error()));
                                  JsonText json{"["};
                                  for (const AiProject& project : *projects) {
                                    // The text starts as "[" with size 1, so the first project
                                    // gets no comma and later ones do. No projects gives "[]".
                                    if (json.text.size() > 1)
                                      json.text += ',';
                                    write_ai_project_compact(project, json.text);
                                  }
                                  json.text += ']';
                                  return json;
                                });
      !added)
    return added;
  if (auto added = registry.add(
          "ai_save_project",
          [env](AiProject project) -> Result<JsonText> {
            auto saved = save_project_locked(std::move(project), *env);
            if (!saved)
              return fail(std::move(saved.error()));
            // The reply is built from what the save returned, not from the project that was sent
            // in.
            return project_json(*saved);
          },
          arg<AiProject>("project"));
      !added)
    return added;
  return registry.add(
      "ai_delete_project", [env](std::string id) { return delete_project(id, *env); },
      arg<std::string>("id"));
}

} // namespace

Status register_ai_commands(shell::CommandRegistry& registry,
                            const AiServiceEnvironment& environment) {
  // The copy is shared by the handlers, so they do not depend on the caller's reference after
  // registration.
  const auto env = std::make_shared<const AiServiceEnvironment>(environment);
  return register_project_commands(registry, env);
}

} // namespace kavro::ai
