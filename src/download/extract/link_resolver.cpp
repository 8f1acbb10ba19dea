/*
 * Normalises a link and picks the way to resolve it by its path. Links without a media extension
 * go to the extractor script with the public script as fallback; playlists and manifests go
 * straight to the public script; other media links are probed over the network first. Both scripts
 * share one path that runs the child, parses its formats into the resolve cache and then tries to
 * add a thumbnail. The coroutines hold the context and settings by reference, so both must outlive
 * the await.
 */
#include "download/extract/link_resolver.hpp"

#include "core/async/runtime.hpp"
#include "core/fs/write_in_place.hpp"
#include "core/json/writer.hpp"
#include "core/text/base64.hpp"
#include "core/text/decimal.hpp"
#include "core/text/utf8.hpp"
#include "core/uuid.hpp"
#include "download/extract/detail/link_rules.hpp"
#include "download/net/hls_playlist.hpp"
#include "download/net/media_format.hpp"
#include "download/state/download_state.hpp"
#include "shell/path_policy.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>
#include <vector>

namespace kavro::download {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

// An extractor failure that starts with one of these is final: the public script would only
// repeat it.
constexpr std::array<std::string_view, 8> kFinalRefusals = {
    "LOGIN_REQUIRED",    "CONTENT_PRIVATE", "PAYWALL",     "DRM_PROTECTED",
    "REGION_RESTRICTED", "URL_BLOCKED",     "INVALID_URL", "CONTENT_NOT_FOUND"};
// The probe's own reason, which never reaches the operator (the public script answers instead).
constexpr std::string_view kProbeNotMedia = "not a media answer";
constexpr std::array<std::string_view, 3> kThumbnailTypes = {"image/png", "image/jpeg",
                                                             "image/webp"};

// Matches by prefix, so a bare "URL_BLOCKED" and a "LOGIN_REQUIRED: {...}" with details are both
// recognised.
bool is_final_refusal(std::string_view text) {
  for (std::string_view code : kFinalRefusals) {
    if (text.starts_with(code))
      return true;
  }
  return false;
}

// Leads with the public script's code and keeps both full texts in the JSON after it. A public
// failure "RESOLVE_FAILED: x" gives "RESOLVE_FAILED: {...}"; a text without a colon is used whole
// as the code.
std::string combined_failure(const std::string& extractor, const std::string& public_resolver) {
  json::Value details = json::Value::object();
  details["extractor"] = extractor;
  details["publicResolver"] = public_resolver;
  const std::size_t colon = public_resolver.find(':');
  return public_resolver.substr(0, colon) + ": " + json::write_compact(details);
}

// The texts are taken by value so that they live in the coroutine's frame while it is suspended.
asio::awaitable<Result<MediaResponse>> fetch(std::string method, std::string address,
                                             std::optional<std::string> range,
                                             const ResolveContext& context,
                                             const ResolverSettings& settings) {
  MediaRequest request;
  request.method = std::move(method);
  request.url = std::move(address);
  request.range = std::move(range);
  co_return co_await send_media_request(std::move(request), context.request_headers,
                                        settings.network);
}

// The length after the last "/" of a Content-Range, else the Content-Length, else none.
std::optional<std::uint64_t> probed_length(const MediaResponse& answer) {
  // Content-Range is asked first because the answer to a one-byte request has a Content-Length of
  // 1: "bytes 0-0/12345" gives 12345.
  if (const auto range = read_header_text(answer.headers, "content-range")) {
    if (const std::size_t slash = range->rfind('/'); slash != std::string::npos) {
      if (const auto total = text::parse_decimal_u64(std::string_view(*range).substr(slash + 1)))
        return total;
    }
  }
  if (const auto length = read_header_text(answer.headers, "content-length"))
    return text::parse_decimal_u64(*length);
  return std::nullopt;
}

// The part before the last "." of the link's last non-empty path segment, as written.
std::string title_from_path(const url::Url& link) {
  // "/a/clip.final.mp4" gives "clip.final". An empty path or a last segment without a dot gives
  // the fixed title.
  const std::string path = link.path();
  std::string_view rest = path;
  while (rest.ends_with('/'))
    rest.remove_suffix(1);
  const std::string_view segment = rest.substr(rest.rfind('/') + 1);
  const std::size_t dot = segment.rfind('.');
  if (segment.empty() || dot == std::string_view::npos)
    return std::string(kPublicMediaTitle);
  return std::string(segment.substr(0, dot));
}

// A probed HLS link: the playlist replaces the single format by its variants, stays one format
// when finished, or fails the probe when live.
asio::awaitable<Status> read_probed_playlist(std::vector<FormatOption>& streams,
                                             const ResolveContext& context,
                                             const ResolverSettings& settings) {
  // Needs at least one stream; the probe puts its single format in before calling.
  auto answer = co_await fetch("GET", streams.front().url, std::nullopt, context, settings);
  if (!answer)
    co_return fail(answer.error());
  // Copied before the answer is moved into the reader, since the playlist parser needs the address
  // that was actually answered as its base.
  const std::string base = answer->url;
  auto text = co_await read_manifest_text(std::move(*answer));
  if (!text)
    co_return fail(text.error());
  auto addresses = parse_hls_media_playlist(*text, base, settings.url_check());
  if (!addresses)
    co_return fail(addresses.error());
  // This tag marks a master playlist, whose addresses are variants and not media segments.
  if (text->find("#EXT-X-STREAM-INF") != std::string::npos) {
    const auto resolutions = parse_master_playlist(*text);
    std::vector<FormatOption> variants;
    for (std::size_t i = 0; i < addresses->size(); ++i) {
      FormatOption variant;
      variant.url = (*addresses)[i];
      variant.format = "mp4";
      variant.label = std::string(kVariantLabelPrefix) + std::to_string(i + 1);
      // Resolutions are paired with addresses by position; a variant past the end of that list has
      // none.
      if (i < resolutions.size())
        variant.resolution = resolutions[i];
      variant.hls = true;
      variants.push_back(std::move(variant));
    }
    // Replaced only once the whole list is built, so an earlier failure leaves the caller's format
    // as it was.
    streams = std::move(variants);
    co_return Status();
  }
  // A playlist without the end tag can still grow, so it is treated as live and refused.
  if (text->find("#EXT-X-ENDLIST") == std::string::npos)
    co_return fail(kLivePlaylistRefused);
  co_return Status();
}

asio::awaitable<Result<ResolvedMedia>> resolve_public_page(std::string link,
                                                           const ResolveContext& context,
                                                           const ResolverSettings& settings) {
  co_return co_await resolve_with_script(std::move(link), kPublicScript, context, settings);
}

asio::awaitable<Result<ResolvedMedia>> resolve_with_fallback(std::string link,
                                                             const ResolveContext& context,
                                                             const ResolverSettings& settings) {
  // Passes a copy of the link, because the fallback below still needs it.
  auto extracted = co_await resolve_with_script(link, kExtractScript, context, settings);
  if (extracted)
    co_return extracted;
  // Handed back unchanged, so the operator sees the extractor's own code and not a combined text.
  if (is_final_refusal(extracted.error().message))
    co_return extracted;
  auto public_page = co_await resolve_public_page(std::move(link), context, settings);
  if (!public_page)
    co_return fail(combined_failure(extracted.error().message, public_page.error().message));
  // Marks in the answer that the extractor script failed and the public one supplied the formats.
  public_page->extra["fallbackUsed"] = true;
  co_return public_page;
}

// The whole body, or nothing when it passes the limit or a read fails: a cut image is no
// thumbnail.
asio::awaitable<std::string> read_thumbnail_body(MediaResponse answer) {
  std::string body;
  std::string piece;
  for (;;) {
    auto more = co_await answer.body->read(piece);
    if (!more)
      co_return std::string();
    // False means the end of the body; only then is the collected image complete.
    if (!*more)
      co_return body;
    // Tested before appending, so the body never grows past the limit; exactly the limit is
    // allowed.
    if (body.size() + piece.size() > kMaxThumbnailBytes)
      co_return std::string();
    body += piece;
  }
}

// Blocking file work, which is why the caller runs it through run_blocking. A fresh name for each
// image keeps one link's thumbnail from replacing another's.
Result<stdfs::path> store_thumbnail(const std::string& bytes,
                                    const shell::RuntimeRootSlot& root_slot) {
  auto folder = shell::ensure_runtime_dir(kStateFolder, root_slot);
  if (!folder)
    return fail(folder.error());
  const stdfs::path thumbnails = *folder / kThumbnailFolder;
  std::error_code error;
  stdfs::create_directories(thumbnails, error);
  if (error)
    return fail(error.message());
  const stdfs::path file = thumbnails / (Uuid::new_v4().to_string() + ".image");
  if (auto written = fs::write_file_in_place(file, bytes); !written)
    return fail(std::move(written.error()));
  return file;
}

} // namespace

DownloadUrlCheck ResolverSettings::url_check() const {
  // Captures the cloud address by value and not the settings object, so the check does not refer
  // back to the object it was made from.
  return [cloud = network.cloud_server_url](std::string_view link) {
    return validate_download_url(link, cloud);
  };
}

asio::awaitable<Result<ResolvedMedia>> resolve_media_link(std::string link,
                                                          const ResolveContext& context,
                                                          const ResolverSettings& settings) {
  const DownloadUrlCheck check = settings.url_check();
  auto normalized = normalize_media_url(link, check);
  if (!normalized)
    co_return fail(normalized.error());
  // Checks the rewritten link as well, since normalising may have built a new address, and gives
  // the parsed form that the path tests need.
  auto parsed = check(*normalized);
  if (!parsed)
    co_return fail(parsed.error());
  if (!has_media_path_extension(*parsed))
    co_return co_await resolve_with_fallback(std::move(*normalized), context, settings);
  const std::string path = lower_case_path(*parsed);
  // These name a description of the media and not the media itself, so they skip the direct probe.
  // The path is lowered first, so ".M3U8" is treated alike.
  if (path.ends_with(".mpd") || path.ends_with(".m3u8"))
    co_return co_await resolve_public_page(std::move(*normalized), context, settings);
  // A failed probe is not reported; whatever its reason, the public script gets its turn and its
  // result or error is the one returned.
  auto probed = co_await probe_direct_media(*normalized, context, settings);
  if (probed)
    co_return probed;
  co_return co_await resolve_public_page(std::move(*normalized), context, settings);
}

asio::awaitable<Result<ResolvedMedia>> probe_direct_media(std::string link,
                                                          const ResolveContext& context,
                                                          const ResolverSettings& settings) {
  auto checked = settings.url_check()(link);
  if (!checked)
    co_return fail(checked.error());
  auto answer = co_await fetch("HEAD", link, std::nullopt, context, settings);
  // Only a server that refuses HEAD gets a second request, a GET for the first byte, which yields
  // headers without fetching the media. Any other error ends the probe.
  if (!answer && answer.error().message == kHeadRefused)
    answer = co_await fetch("GET", link, std::string("bytes=0-0"), context, settings);
  if (!answer)
    co_return fail(answer.error());
  const std::string content_type = read_header_text(answer->headers, "content-type").value_or("");
  const auto word = media_format_from_content_type(answer->url, content_type);
  // The HTML test stands apart from the format word: a page served under a media address fails the
  // probe even if a word was found for it.
  if (!word || content_type.find("text/html") != std::string::npos)
    co_return fail(kProbeNotMedia);
  const bool hls = *word == "hls";
  FormatOption format;
  format.url = answer->url;
  // An HLS stream is offered as "mp4"; the separate `hls` flag records how it has to be fetched.
  format.format = hls ? "mp4" : std::string(*word);
  format.label = std::string(kDirectFormatLabel);
  format.bytes = probed_length(*answer);
  // Resuming needs byte ranges and also an ETag or Last-Modified, by which a later request can
  // tell that the file is still the same. HLS formats are never marked resumable here.
  format.resumeSupported = !hls && read_header_text(answer->headers, "accept-ranges") == "bytes" &&
                           (read_header_text(answer->headers, "etag") ||
                            read_header_text(answer->headers, "last-modified"));
  format.hls = hls;
  // Everything needed from the headers must have been read by now, as this assignment destroys the
  // response.
  answer = fail(std::string()); // the probe's connection is not needed any more
  ResolvedMedia media;
  media.streams.push_back(std::move(format));
  if (hls) {
    if (auto read = co_await read_probed_playlist(media.streams, context, settings); !read)
      co_return fail(read.error());
  }
  // Taken from the link that was asked for, not from the address that finally answered.
  media.title = title_from_path(*checked);
  co_return media;
}

asio::awaitable<Result<ResolvedMedia>> resolve_with_script(std::string link,
                                                           std::string_view script,
                                                           const ResolveContext& context,
                                                           const ResolverSettings& settings) {
  const DownloadUrlCheck check = settings.url_check();
  // The normalised form goes to the child and is also stored as `canonicalUrl`, so both name the
  // same page.
  auto normalized = normalize_media_url(link, check);
  if (!normalized)
    co_return fail(normalized.error());
  auto result = co_await run_media_extractor(*normalized, script, context, settings.extractor);
  if (!result)
    co_return fail(result.error());
  std::optional<std::string> thumbnail;
  // Read before the result is moved into the parser below.
  if (const json::Value* address = json::find_member(*result, "thumbnailUrl");
      address != nullptr && address->is_string())
    thumbnail = address->get<std::string>();
  auto media = parse_extractor_formats(std::move(*result), *normalized, check, context.cache);
  if (!media)
    co_return fail(media.error());
  // Runs after the parse because it attaches the image to selections that must already be in the
  // cache. It returns nothing, so a missing thumbnail does not fail the resolve.
  if (thumbnail)
    co_await cache_thumbnail(*media, std::move(*thumbnail), context, settings);
  co_return media;
}

asio::awaitable<void> cache_thumbnail(ResolvedMedia& answer, std::string address,
                                      const ResolveContext& context,
                                      const ResolverSettings& settings) {
  auto response = co_await fetch("GET", std::move(address), std::nullopt, context, settings);
  if (!response)
    co_return;
  std::string content_type = read_header_text(response->headers, "content-type").value_or("");
  // Drops parameters, so "image/png; charset=binary" is compared as "image/png"; without a
  // semicolon the whole text stays.
  content_type = content_type.substr(0, content_type.find(';'));
  if (std::ranges::find(kThumbnailTypes, content_type) == kThumbnailTypes.end())
    co_return;
  const std::string bytes = co_await read_thumbnail_body(std::move(*response));
  if (bytes.empty())
    co_return;
  // Set before the file is written, so the answer still carries the image when storing it fails.
  answer.extra["thumbnailData"] = "data:" + content_type + ";base64," + text::encode_base64(bytes);
  const shell::RuntimeRootSlot& root_slot = context.root_slot;
  auto file = co_await async::run_blocking(
      [&bytes, &root_slot] { return store_thumbnail(bytes, root_slot); });
  if (!file)
    co_return;
  // Collects the identifiers parse_extractor_formats gave the formats, so that one stored file
  // serves every selection of this link.
  std::vector<std::string> selections;
  for (const FormatOption& format : answer.streams) {
    const auto found = format.extra.find("selectionId");
    if (found != format.extra.end() && found->second.is_string())
      selections.push_back(found->second.get<std::string>());
  }
  context.cache.set_thumbnail(selections, text::decode_utf8_lossy(file->string()));
}

} // namespace kavro::download
