/*
 * Binds the copy-check commands to the functions that do the work. Loading, saving and exporting
 * run on the blocking pool, each with a text for work that breaks off, while the AI review is
 * awaited directly. The handlers hold a plain pointer to the context and share one constant copy
 * of the settings.
 */
#include "copycheck/copycheck_commands.hpp"

#include "copycheck/copy_review.hpp"
#include "shell/commands/blocking_work.hpp"

#include <memory>
#include <string>
#include <vector>

namespace kavro::copycheck {
namespace {

namespace asio = boost::asio;
using shell::arg;
using shell::on_blocking_pool;

asio::awaitable<Result<CopyState>> copy_check_load(CopyCheckContext& context) {
  co_return co_await on_blocking_pool(kLoadFailed,
                                      [&] { return load_copy_history(context.history()); });
}

asio::awaitable<Result<void>> copy_check_save(CopyCheckContext& context, CopyState state) {
  // The lambda uses state by reference; it is a by-value parameter, so it lives in this
  // coroutine's frame while the pool works.
  co_return co_await on_blocking_pool(kSaveFailed,
                                      [&] { return save_copy_history(state, context.history()); });
}

// The coroutine holds only a reference to settings. The shared pointer in the registered handler
// keeps them alive, so that handler must outlast the export.
asio::awaitable<Result<std::string>> copy_check_export(const CopyCheckSettings& settings,
                                                       CopyExport request) {
  co_return co_await on_blocking_pool(
      kExportNotFlushed, [&] { return export_copy_text(request, settings.export_settings); });
}

} // namespace

Status register_copycheck_commands(shell::CommandRegistry& registry, CopyCheckContext& context,
                                   CopyCheckSettings settings) {
  // Shared by the handlers, and kept alive by them for as long as the registry lives.
  const auto shared = std::make_shared<const CopyCheckSettings>(std::move(settings));
  CopyCheckContext* const c = &context;
  registry.add("copy_check_load", [c] { return copy_check_load(*c); });
  registry.add(
      "copy_check_save", [c](CopyState state) { return copy_check_save(*c, std::move(state)); },
      arg<CopyState>("state"));
  // The arg list follows the order of the handler's parameters. Three of them are plain strings,
  // so a swapped pair would still compile and mix up the values.
  registry.add(
      "copy_check_export",
      [shared](shell::PathArgument folder, std::string title, std::string text,
               std::string format) {
        return copy_check_export(*shared, CopyExport{std::move(folder.text), std::move(title),
                                                     std::move(text), std::move(format)});
      },
      arg<shell::PathArgument>("folder"), arg<std::string>("title"), arg<std::string>("text"),
      arg<std::string>("format"));
  registry.add(
      "copy_check_ai",
      [c](std::string provider_id, std::string text, std::vector<std::string> platforms,
          bool rewrite, bool consent) {
        // The environment is fetched from the context on each call, not at registration.
        return review_copy(std::move(provider_id), std::move(text), std::move(platforms), rewrite,
                           consent, c->ai_environment());
      },
      arg<std::string>("providerId"), arg<std::string>("text"),
      arg<std::vector<std::string>>("platforms"), arg<bool>("rewrite"), arg<bool>("consent"));
  // The single add calls are not checked; the registry's status after the last one answers for the
  // registration.
  return registry.status();
}

} // namespace kavro::copycheck
