#pragma once

// Text generation: a system text and a prompt become the reply text of the one connection the
// caller names, through its `textModel`. The arguments are checked and the connection resolved
// and tested for the "text" capability before anything is sent; the call itself (one-shot,
// streamed or through the user's HTTP mapping) is the transport's `run_text_call`. Nothing is
// stored and no job is registered.

#include "ai/studio/service_environment.hpp"
#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kTextArgumentsInvalid = "创作内容为空或超出长度限制";
inline constexpr std::string_view kNoTextCapability = "所选服务没有文案能力";

inline constexpr std::size_t kMaxSystemTextBytes = 16000;
inline constexpr std::size_t kMaxPromptBytes = 64000;

// The reply text exactly as the provider's text fields give it, or the first failure's text.
boost::asio::awaitable<Result<std::string>> generate_text(std::string provider_id,
                                                          std::string system, std::string prompt,
                                                          const AiServiceEnvironment& environment);

} // namespace kavro::ai
