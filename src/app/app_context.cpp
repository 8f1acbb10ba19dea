/*
 * Fills one command registry by handing it to nine registration functions in turn, one call per
 * module, and gives the caller the finished context. The first registration that fails ends the
 * sequence, and its error becomes the result. Registration happens here once, before the shell
 * dispatches commands from the same registry.
 */
#include "app/app_context.hpp"

#include "ai/transport/upload_registry.hpp"
#include "assets/asset_commands.hpp"
#include "cloud/cloud_commands.hpp"
#include "copycheck/copycheck_commands.hpp"
#include "download/jobs/program_service.hpp"
#include "host/signaling/host_commands.hpp"
#include "publish/publish_commands.hpp"
#include "shell/commands/shell_commands.hpp"
#include "toolbox/toolbox_commands.hpp"

namespace kavro::app {

// The unique_ptr owns the context from the start, so an early return destroys it together with the
// handlers registered so far. The caller receives a fully registered context or an error, not a
// partial one.
Result<std::unique_ptr<AppContext>> create_app_context() {
  auto context = std::make_unique<AppContext>();
  if (auto registered = shell::register_shell_commands(context->registry); !registered) {
    return fail(std::move(registered.error()));
  }
  if (auto registered = toolbox::register_toolbox_commands(context->registry); !registered) {
    return fail(std::move(registered.error()));
  }
  if (auto registered = assets::register_asset_commands(context->registry); !registered) {
    return fail(std::move(registered.error()));
  }
  if (auto registered = copycheck::register_copycheck_commands(context->registry); !registered) {
    return fail(std::move(registered.error()));
  }
  if (auto registered = publish::register_publish_commands(context->registry); !registered) {
    return fail(std::move(registered.error()));
  }
  // Unlike the other modules, this one also takes a service, shared by the whole program.
  if (auto registered = download::register_download_commands(context->registry,
                                                             download::program_download_service());
      !registered) {
    return fail(std::move(registered.error()));
  }
  if (auto registered = host::register_host_commands(context->registry); !registered) {
    return fail(std::move(registered.error()));
  }
  if (auto registered = cloud::register_cloud_commands(context->registry); !registered) {
    return fail(std::move(registered.error()));
  }
  if (auto registered = ai::register_upload_commands(context->registry); !registered) {
    return fail(std::move(registered.error()));
  }
  return context;
}

} // namespace kavro::app
