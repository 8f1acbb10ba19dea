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

asio::awaitable<Result<CopyState>> copy_check_load(const CopyCheckSettings& settings) {
  co_return co_await on_blocking_pool(kLoadFailed,
                                      [&] { return load_copy_history(settings.history); });
}

asio::awaitable<Result<void>> copy_check_save(const CopyCheckSettings& settings, CopyState state) {
  co_return co_await on_blocking_pool(kSaveFailed,
                                      [&] { return save_copy_history(state, settings.history); });
}

asio::awaitable<Result<std::string>> copy_check_export(const CopyCheckSettings& settings,
                                                       CopyExport request) {
  co_return co_await on_blocking_pool(
      kExportNotFlushed, [&] { return export_copy_text(request, settings.export_settings); });
}

} // namespace

Status register_copycheck_commands(shell::CommandRegistry& registry,
                                   const ai::AiServiceEnvironment& ai_environment,
                                   CopyCheckSettings settings) {
  // Shared by the handlers, and kept alive by them for as long as the registry lives.
  const auto shared = std::make_shared<const CopyCheckSettings>(std::move(settings));
  const auto environment = std::make_shared<const ai::AiServiceEnvironment>(ai_environment);
  registry.add("copy_check_load", [shared] { return copy_check_load(*shared); });
  registry.add(
      "copy_check_save",
      [shared](CopyState state) { return copy_check_save(*shared, std::move(state)); },
      arg<CopyState>("state"));
  registry.add(
      "copy_check_export",
      [shared](std::string folder, std::string title, std::string text, std::string format) {
        return copy_check_export(*shared, CopyExport{std::move(folder), std::move(title),
                                                     std::move(text), std::move(format)});
      },
      arg<std::string>("folder"), arg<std::string>("title"), arg<std::string>("text"),
      arg<std::string>("format"));
  registry.add(
      "copy_check_ai",
      [environment](std::string provider_id, std::string text, std::vector<std::string> platforms,
                    bool rewrite, bool consent) {
        return review_copy(std::move(provider_id), std::move(text), std::move(platforms), rewrite,
                           consent, *environment);
      },
      arg<std::string>("providerId"), arg<std::string>("text"),
      arg<std::vector<std::string>>("platforms"), arg<bool>("rewrite"), arg<bool>("consent"));
  return registry.status();
}

} // namespace kavro::copycheck
