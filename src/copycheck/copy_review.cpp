/*
 * Sends publication copy to a text model for review. review_copy checks consent and input first,
 * then picks the system text for the mode, builds the JSON prompt and returns what
 * ai::generate_text yields, text or error.
 */
#include "copycheck/copy_review.hpp"

#include "ai/media/text_generation.hpp"
#include "core/json/writer.hpp"
#include "core/text/utf8.hpp"

#include <utility>

namespace kavro::copycheck {

std::string copy_review_prompt(const std::vector<std::string>& platforms, std::string_view text) {
  std::string prompt;
  json::Writer writer(prompt);
  writer.begin_object();
  writer.key("platforms");
  writer.begin_array();
  for (const std::string& platform : platforms)
    writer.string(platform);
  writer.end_array();
  writer.key("text");
  writer.string(text);
  writer.end_object();
  return prompt;
}

boost::asio::awaitable<Result<std::string>>
review_copy(std::string provider_id, std::string text, std::vector<std::string> platforms,
            bool rewrite, bool consent, const ai::AiServiceEnvironment& environment) {
  // Nothing else is looked at before the operator has agreed to send the copy away.
  if (!consent)
    co_return fail(kConsentMissing);
  // The size counts bytes, not characters: 48000 bytes hold 16000 Chinese characters of three
  // bytes each. Exactly 48000 bytes and 40 platforms still pass.
  if (text::is_blank(text) || text.size() > kMaxReviewTextBytes || platforms.empty() ||
      platforms.size() > kMaxReviewPlatforms) {
    co_return fail(kReviewInputInvalid);
  }
  std::string system(rewrite ? kRewriteReviewSystem : kIssueReviewSystem);
  std::string prompt = copy_review_prompt(platforms, text);
  co_return co_await ai::generate_text(std::move(provider_id), std::move(system), std::move(prompt),
                                       environment);
}

} // namespace kavro::copycheck
