/*
 * Fetches a finished video over GET, follows redirects by hand and stores the body at the
 * destination. Each address is validated before it is requested, and a key travels with the first
 * request alone. The first reply outside the 3xx range ends the loop; its status must be 2xx
 * before store_video_body receives it. The anonymous downloader wraps the same path as a callable
 * without a credential.
 */
#include "ai/video/detail/result_download.hpp"

#include "ai/tasks/task_addresses.hpp"
#include "core/http/header.hpp"

namespace kavro::ai {

namespace asio = boost::asio;

namespace {

// Filled by position: the order must match the members of VideoFileTexts.
constexpr VideoFileTexts download_texts{"downloading",        kDownloadAnnouncedTooLarge,
                                        kDownloadUncreatable, kDownloadReceivedTooLarge,
                                        kDownloadWriteFailed, kDownloadInterrupted,
                                        kDownloadNotMp4,      kDownloadSyncFailed,
                                        kDownloadRenameFailed};

// 304 counts too; lacking a usable Location it ends as an invalid redirect.
bool is_redirect_status(int status) {
  return status >= 300 && status <= 399;
}

// Owns its settings: the downloader's coroutine outlives no caller's copy.
asio::awaitable<Status> download_with_own_settings(VideoDownload download,
                                                   VideoTargetLocks& targets,
                                                   TransportSettings settings) {
  // The parameters taken by value live in this coroutine's frame, so the settings reference passed
  // on stays valid until the download ends.
  co_return co_await download_video_result(std::move(download), targets, settings);
}

} // namespace

asio::awaitable<Status> download_video_result(VideoDownload download, VideoTargetLocks& targets,
                                              const TransportSettings& settings) {
  if (auto valid = validate_provider_url(download.source, true); !valid)
    co_return valid;
  url::Url current = download.source;
  std::optional<http::Response> final_response;
  // The bound counts requests, the first included: with a bound of 3, a third redirect reply leads
  // to the failure.
  for (int count = 0;; ++count) {
    if (count == kMaxDownloadRequests)
      co_return fail(kDownloadTooManyRedirects);
    // Built anew for each hop, since the client is made from the address it will call.
    auto client = co_await build_ai_client(current, download.permissions, settings);
    if (!client)
      co_return std::unexpected(client.error());
    http::Headers headers;
    if (count == 0 && download.credential) {
      const DownloadCredential& credential = *download.credential;
      // An opaque origin is written null, and two of those would compare equal without naming one
      // server, so it is refused by itself.
      if (current.origin() != credential.origin.origin() || current.origin() == "null")
        co_return fail(kDownloadCredentialOrigin);
      if (credential.header == CredentialHeader::bearer)
        headers.push_back({"Authorization", "Bearer " + credential.api_key.text()});
      else
        headers.push_back({"x-goog-api-key", credential.api_key.text()});
    }
    auto request = PreparedRequest::make("GET", current, std::move(headers));
    if (!request.valid())
      co_return fail(kDownloadUnanswered);
    auto response = co_await client->send_transfer(request);
    if (!response)
      co_return fail(kDownloadUnanswered);
    if (!is_redirect_status(response->status())) {
      final_response.emplace(std::move(*response));
      break;
    }
    const auto location = http::find_header(response->headers(), "location");
    if (!location || !http::is_printable_header_value(*location))
      co_return fail(kDownloadRedirectInvalid);
    // Resolves a relative Location against the address just asked.
    auto next = current.join(*location);
    if (!next)
      co_return fail(kDownloadLocationInvalid);
    if (auto valid = validate_provider_url(*next, true); !valid)
      co_return valid;
    current = std::move(*next);
  }
  if (final_response->status() < 200 || final_response->status() > 299)
    co_return fail(kDownloadStatusFailed);
  co_return co_await store_video_body(*final_response, download.destination, download_texts,
                                      targets);
}

DownloadVideoResult anonymous_video_downloader(TransportSettings settings,
                                               VideoTargetLocks& targets) {
  // The settings are copied per call but targets is only pointed to, so the lock table must
  // outlive the callable and its running downloads.
  return [settings = std::move(settings), targets = &targets](
             url::Url link, NetworkPermissions permissions, std::filesystem::path target) {
    return download_with_own_settings(
        VideoDownload{std::move(link), std::nullopt, std::move(target), permissions}, *targets,
        settings);
  };
}

} // namespace kavro::ai
