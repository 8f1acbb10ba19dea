#include "app/app_context.hpp"

#include "program/program_commands.hpp"

namespace kavro::app {

Result<std::unique_ptr<AppContext>> create_app_context() {
  auto context = std::make_unique<AppContext>();
  if (auto registered = program::register_program_commands(context->registry); !registered)
    return fail(std::move(registered.error()));
  return context;
}

} // namespace kavro::app
