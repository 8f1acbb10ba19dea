#pragma once

// The one place where a request obtains a connection with its API key in clear: the provider
// file read again, every stored connection validated (one broken connection blocks them all until
// it is repaired or deleted), the connection found by profile or binding id, enabled and holding
// a key where its protocol needs one. Built per request, never cached; no lock (the file is only
// ever replaced whole). Any thread.

#include "ai/records/provider_profile.hpp"
#include "ai/studio/service_environment.hpp"
#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kConnectionNotConfigured = "请配置并启用当前 AI 模型";
inline constexpr std::string_view kConnectionDisabled = "该 AI 服务已禁用";
inline constexpr std::string_view kConnectionKeyMissing = "该 AI 服务尚未设置 API Key";

// One connection with its key in clear for one request. The key is wiped when the holder lets
// go of it; it must never reach a file, a log or a reply.
struct ResolvedProvider {
  ProviderProfile profile;
  std::string api_key;

  ResolvedProvider() = default;
  ResolvedProvider(ProviderProfile profile, std::string api_key)
      : profile(std::move(profile)), api_key(std::move(api_key)) {}
  ResolvedProvider(const ResolvedProvider&) = default;
  ResolvedProvider(ResolvedProvider&& other) noexcept;
  ResolvedProvider& operator=(const ResolvedProvider& other);
  ResolvedProvider& operator=(ResolvedProvider&& other) noexcept;
  ~ResolvedProvider();
};

Result<ResolvedProvider> resolve_enabled_provider(std::string_view connection_id,
                                                  const AiServiceEnvironment& environment);

// The same from a task on the runtime: on the blocking pool, since reading the provider file,
// checking every profile and opening the key store all wait for the disk.
boost::asio::awaitable<Result<ResolvedProvider>>
resolve_enabled_provider_on_pool(std::string connection_id,
                                 const AiServiceEnvironment& environment);

} // namespace kavro::ai
