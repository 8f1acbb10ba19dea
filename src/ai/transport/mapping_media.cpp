/*
 * Turns the reply of a user-mapped HTTP call into media: bytes in memory for
 * run_http_mapping_media, a file on disk for run_http_mapping_video. Both begin with
 * execute_http_mapping and branch on the mapping's response type, where a link is resolved against
 * the connection's base URL and fetched, base64 text is decoded, and a binary body is taken
 * directly. A binary video is streamed into a part file beside the target, checked for an MP4 head
 * and then renamed into place. A lock taken per target spans that whole sequence.
 */
#include "ai/transport/mapping_media.hpp"

#include "ai/transport/http_mapping_call.hpp"
#include "core/async/runtime.hpp"
#include "core/fs/atomic_save.hpp"
#include "core/fs/open_file.hpp"
#include "core/fs/piece_writer.hpp"
#include "core/fs/place_file.hpp"
#include "core/text/ascii.hpp"
#include "core/text/base64.hpp"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace kavro::ai {

namespace {

namespace asio = boost::asio;

constexpr std::size_t mp4_head_bytes = 12;
// Eight bytes just cover the box size and type that has_file_type_box reads; a streamed body must
// reach 12.
constexpr std::size_t min_base64_video_bytes = 8;
using fs::UniqueFd;

// An MP4 file opens with a four-byte box size, which is not examined, and then the type "ftyp".
// The length is tested first because substr throws when its start lies past the end.
bool has_file_type_box(std::string_view head) {
  return head.size() >= 8 && head.substr(4, 4) == "ftyp";
}

// The base is parsed first, so a broken connection address gets its own message instead of being
// blamed on the link. `unresolvable` lets the media and video callers word the other failure
// differently.
Result<url::Url> link_of(const ProviderProfile& connection, std::string_view link,
                         std::string_view unresolvable) {
  auto base = url::Url::parse(connection.base_url);
  if (!base)
    return fail(kMediaBaseUrlInvalid);
  auto resolved = base->join(link);
  if (!resolved)
    return fail(unresolvable);
  return resolved;
}

Result<std::vector<std::uint8_t>> media_from_base64(std::string_view text) {
  if (text.starts_with("data:")) {
    auto marker = text.find(";base64,");
    if (marker == std::string_view::npos)
      return fail(kMediaDataUriInvalid);
    // The marker is 8 characters long: in "data:video/mp4;base64,AAAA" it starts at 14, so 22
    // characters go and "AAAA" is left.
    text.remove_prefix(marker + 8);
  }
  auto bytes = text::decode_base64(text);
  if (!bytes)
    return fail(kMediaEncodingInvalid);
  // The limit applies to the decoded bytes, about three quarters of the text's length. The text
  // was already bounded by kMediaReplyLimit when the reply was read.
  if (bytes->size() > kMediaLimit)
    return fail(kMediaTooLarge);
  return std::move(*bytes);
}

asio::awaitable<Result<std::vector<std::uint8_t>>>
media_from_link(const ProviderProfile& connection, std::string_view link,
                const TransportSettings& settings) {
  auto url = link_of(connection, link, kMediaLinkInvalid);
  if (!url)
    co_return std::unexpected(std::move(url.error()));
  // The link may name another host. Only the network permissions and settings go along with it;
  // the API key is not passed on.
  auto response = co_await fetch_ai_media(
      std::move(*url), read_network_permissions(connection.model_metadata), settings);
  if (!response)
    co_return std::unexpected(std::move(response.error()));
  // Tested before the body is read, so the text of an error reply is never returned as media.
  if (response->status() < 200 || response->status() > 299)
    co_return ai_fail(kMediaDownloadFailed);
  auto body = co_await read_provider_response(*response, kMediaLimit);
  if (!body)
    co_return std::unexpected(std::move(body.error()));
  co_return std::vector<std::uint8_t>(body->begin(), body->end());
}

// The reply body and its content type, read within `limit`.
struct ReadReply {
  std::string content_type;
  std::string body;
};

// `response` is held by reference while the body is read, so the caller must keep it alive until
// this has been awaited.
asio::awaitable<Result<ReadReply>> read_reply(http::Response& response, std::uint64_t limit) {
  ReadReply reply{http::printable_header(response.headers(), "Content-Type"), {}};
  auto body = co_await read_provider_response(response, limit);
  if (!body)
    co_return std::unexpected(std::move(body.error()));
  reply.body = std::move(*body);
  co_return reply;
}

std::filesystem::path part_path_of(const std::filesystem::path& target,
                                   std::string_view extension) {
  // With the extension "part", "clip.mp4" becomes "clip.part" in the same folder, which keeps the
  // later rename within one file system.
  std::filesystem::path part = target;
  part.replace_extension(extension);
  return part;
}

// Makes the temporary file anew: a leftover is removed first, and the new one is never a link
// that somebody put in its place.
Result<UniqueFd> create_part(const std::filesystem::path& part, const VideoFileTexts& texts) {
  // ENOENT is the usual case of no leftover; any other failure means the old file may still be
  // there.
  if (::unlink(part.c_str()) != 0 && errno != ENOENT)
    return fail(texts.uncreatable);
  // O_EXCL makes the open fail if the name was taken again after the unlink, instead of writing
  // into that file.
  UniqueFd file = fs::open_file(part, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (!file)
    return fail(texts.uncreatable);
  return file;
}

// Data to disk, the rename, then the folder, so the new name survives a power loss. The part as
// opened must hold exactly the body's `length` bytes: one that another writer added to is never
// installed.
Status install_part(UniqueFd file, std::uint64_t length, const std::filesystem::path& part,
                    const std::filesystem::path& target, const VideoFileTexts& texts) {
  if (!fs::holds_exactly(file.get(), length))
    return fail(texts.write_failed);
  const fs::Placed placed = fs::place_written_file(std::move(file), part, target);
  if (fs::file_is_in_place(placed))
    return {};
  // There are two wordings only, so every failed step other than the rename is reported as a sync
  // failure.
  return fail(placed.error().step == fs::PlaceFailure::Step::rename ? texts.rename_failed
                                                                    : texts.sync_failed);
}

// The body into the part, the count of its bytes in `total` and its first bytes in `head`: what
// ended the body.
asio::awaitable<Status> pass_body(http::Response& response, fs::PieceWriter& file,
                                  const VideoFileTexts& texts, std::uint64_t& total,
                                  std::string& head) {
  std::string piece;
  while (true) {
    auto more = co_await response.next_chunk(piece);
    if (!more)
      co_return fail(texts.body_broken);
    // A false value is the regular end of the body, unlike the missing one above, which means it
    // broke off.
    if (!*more)
      co_return Status{};
    // Subtracting avoids a sum that could wrap, and `total` never passes the limit, so the
    // difference cannot go below zero. With a limit of 100 and 90 bytes counted, a piece of 11 is
    // refused before it is counted or written.
    if (piece.size() > kVideoBodyLimit - total)
      co_return fail(texts.too_large_received);
    total += piece.size();
    // The head may arrive in parts: after a piece of 5 bytes, the next one of 20 adds only 7 to
    // make up the 12.
    if (head.size() < mp4_head_bytes)
      head.append(piece, 0, mp4_head_bytes - head.size());
    // A refused piece is answered by the writer's finish.
    if (!co_await file.write(piece))
      co_return Status{};
  }
}

// Each piece goes to a writer thread of the body's own while the next one is read: a slow disk
// holds this download only, never a thread of the runtime. The count of the body's bytes.
asio::awaitable<Result<std::uint64_t>> stream_to_part(http::Response& response, int fd,
                                                      const VideoFileTexts& texts) {
  std::string head;
  std::uint64_t total = 0;
  // The part is installed or removed next, also after the job's abort: nothing may still be on
  // its way to it, and a write that failed came before whatever ended the body.
  auto streamed = co_await fs::stream_pieces(
      fd, {}, [&](fs::PieceWriter& file) { return pass_body(response, file, texts, total, head); });
  // pass_body reports success when the writer refuses a piece, so the write result has to be asked
  // for separately. Asking first lets the disk failure win when the body failed too.
  if (!streamed.writes)
    co_return fail(texts.write_failed);
  if (!streamed.stream)
    co_return std::unexpected(std::move(streamed.stream.error()));
  // Judged once the whole body is on disk, so a refused file still exists here and the caller must
  // remove it. A body of 11 bytes fails even with "ftyp" in place.
  if (total < mp4_head_bytes || !has_file_type_box(head))
    co_return fail(texts.not_mp4);
  co_return total;
}

} // namespace

asio::awaitable<Result<std::vector<std::uint8_t>>>
run_http_mapping_media(const ProviderProfile& connection, std::string_view api_key,
                       std::string_view model, std::string_view prompt, UploadRegistry& uploads,
                       const TransportSettings& settings) {
  auto mapped =
      co_await execute_http_mapping(connection, api_key, model, "", prompt, uploads, settings);
  if (!mapped)
    co_return std::unexpected(std::move(mapped.error()));
  auto reply = co_await read_reply(mapped->response, kMediaReplyLimit);
  if (!reply)
    co_return std::unexpected(std::move(reply.error()));
  // An unset type counts as "text", which no branch below takes, so such a mapping ends in
  // kMediaResponseTypeInvalid after its reply has been read.
  const std::string type = mapped->mapping.response_type.value_or("text");
  if (type == "url" || type == "base64") {
    auto text = extract_mapped_text(mapped->mapping, reply->body, reply->content_type);
    if (!text)
      co_return std::unexpected(std::move(text.error()));
    if (type == "base64")
      co_return media_from_base64(*text);
    co_return co_await media_from_link(connection, *text, settings);
  }
  if (type == "binary") {
    // A web page can arrive under a success status. Any content type containing "html" in any
    // letter case, such as "Text/HTML; charset=utf-8", is refused instead of being returned as
    // media bytes.
    if (reply->body.empty() || ascii_lowered(reply->content_type).find("html") != std::string::npos)
      co_return ai_fail(kMediaEmptyOrPage);
    co_return std::vector<std::uint8_t>(reply->body.begin(), reply->body.end());
  }
  co_return ai_fail(kMediaResponseTypeInvalid);
}

asio::awaitable<Status> run_http_mapping_video(const ProviderProfile& connection,
                                               std::string_view api_key, std::string_view model,
                                               std::string_view prompt,
                                               const std::filesystem::path& target,
                                               const DownloadVideoResult& download,
                                               UploadRegistry& uploads, VideoTargetLocks& targets,
                                               const TransportSettings& settings) {
  auto mapped =
      co_await execute_http_mapping(connection, api_key, model, "", prompt, uploads, settings);
  if (!mapped)
    co_return std::unexpected(std::move(mapped.error()));
  const std::string type = mapped->mapping.response_type.value_or("text");
  // The type is looked at before the body is read, because a binary video is streamed to disk and
  // must not be gathered in memory or consumed by read_reply.
  if (type == "binary")
    co_return co_await save_video_response(mapped->response, target, targets);
  if (type != "base64" && type != "url")
    co_return ai_fail(kVideoResponseTypeInvalid);
  // A base64 reply carries the whole video in its text, while a link needs little room and gets
  // the text limit.
  auto reply =
      co_await read_reply(mapped->response, type == "base64" ? kMediaReplyLimit : kTextReplyLimit);
  if (!reply)
    co_return std::unexpected(std::move(reply.error()));
  auto text = extract_mapped_text(mapped->mapping, reply->body, reply->content_type);
  if (!text)
    co_return std::unexpected(std::move(text.error()));
  if (type == "url") {
    auto link = link_of(connection, *text, kVideoLinkInvalid);
    if (!link)
      co_return std::unexpected(std::move(link.error()));
    co_return co_await download(std::move(*link),
                                read_network_permissions(connection.model_metadata), target);
  }
  auto bytes = text::decode_base64(*text);
  if (!bytes)
    co_return fail(kVideoBase64Invalid);
  // This is a view, not a copy: `bytes` must stay alive until the save below has finished.
  const std::string_view video(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (video.size() < min_base64_video_bytes || video.size() > kMediaLimit ||
      !has_file_type_box(video))
    co_return fail(kVideoBase64NotMp4);
  // The lambda borrows `target` and the decoded bytes from this coroutine, which stays suspended
  // until the blocking save returns.
  co_return co_await async::run_blocking(
      [&target, video] { return fs::save_file_atomically(target, video); });
}

asio::awaitable<Status> store_video_body(http::Response& response,
                                         const std::filesystem::path& target,
                                         const VideoFileTexts& texts, VideoTargetLocks& targets) {
  // An early exit only, taken before there is a lock or file to clean up. A body that announces no
  // length, or a wrong one, is still counted piece by piece in pass_body.
  if (auto announced = response.content_length(); announced && *announced > kVideoBodyLimit)
    co_return fail(texts.too_large_announced);
  auto lock = targets.of(target);
  // The part's name depends on the target and the extension alone, so a second store to the same
  // target would delete the part that this one is still writing. The guard is therefore held from
  // before the part is created until after the last unlink.
  auto guard = co_await lock->lock();
  const std::filesystem::path part = part_path_of(target, texts.working_extension);
  auto file = co_await async::run_blocking([&] { return create_part(part, texts); });
  if (!file)
    co_return std::unexpected(std::move(file.error()));
  const auto streamed = co_await stream_to_part(response, file->get(), texts);
  Status saved;
  if (!streamed) {
    // The error is kept instead of returned at once, so that the part is still removed below.
    saved = std::unexpected(streamed.error());
  } else {
    const std::uint64_t length = *streamed;
    saved = co_await async::run_blocking(
        [&] { return install_part(std::move(*file), length, part, target, texts); });
  }
  // After a failure in the stream or the rename the part is still there. If only the folder sync
  // failed, it already bears the target's name and the unlink finds nothing, so its result is
  // ignored. Removing a file whose descriptor is still open is allowed on POSIX systems.
  if (!saved)
    co_await async::run_blocking([&] { ::unlink(part.c_str()); });
  co_return saved;
}

asio::awaitable<Status> save_video_response(http::Response& response,
                                            const std::filesystem::path& target,
                                            VideoTargetLocks& targets) {
  // Values are matched to the fields by position, so a new field order in VideoFileTexts must be
  // followed here. kVideoTooLarge stands twice because announced and received sizes share one
  // wording.
  static constexpr VideoFileTexts texts{"part",         kVideoTooLarge,    kVideoPartUncreatable,
                                        kVideoTooLarge, kVideoWriteFailed, kVideoBodyBroken,
                                        kVideoNotMp4,   kVideoSyncFailed,  kVideoRenameFailed};
  co_return co_await store_video_body(response, target, texts, targets);
}

} // namespace kavro::ai
