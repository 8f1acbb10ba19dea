/*
 * Builds a multipart/form-data request body from JSON members and authorised upload files, and
 * streams it without loading whole files into memory. build_multipart_form makes the text parts,
 * opens the files on the blocking pool under the registry lock, and joins everything into one
 * queue of pieces closed by the final boundary. MultipartBodyStream then consumes that queue from
 * the front. Files are opened and checked before anything is sent, and their descriptors travel in
 * the queue, so replacing a path later does not change which file is read.
 */
#include "ai/transport/multipart_form.hpp"

#include "core/fs/file_reading.hpp"
#include "core/fs/open_file.hpp"
#include "core/json/writer.hpp"
#include "core/text/ascii.hpp"
#include "core/text/utf8.hpp"
#include "core/uuid.hpp"
#include "shell/commands/blocking_work.hpp"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <sys/stat.h>
#include <variant>

namespace kavro::ai {

namespace {

namespace asio = boost::asio;
using fs::UniqueFd;

// Takes a decoded scalar and accepts ASCII only, so the cast to char in part_file_name loses
// nothing. Quotes, line breaks and slashes are excluded because the name goes into a quoted header
// value.
bool is_file_name_byte(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

using Piece = std::variant<std::string, UniqueFd>;

// Hands out the pieces in order; a file piece in reads of at most 64 KiB, each on the blocking
// pool and handed on as soon as it is read.
class MultipartBodyStream final : public http::BodySource {
public:
  explicit MultipartBodyStream(std::deque<Piece> pieces) : pieces_(std::move(pieces)) {}

  // An empty string means the end of the body, so an empty file read must move on to the next
  // piece instead of being returned. With full reads, a 100 KiB file gives 64 KiB, 36 KiB and then
  // an empty read that drops the piece.
  asio::awaitable<Result<std::string>> read() override {
    while (!pieces_.empty()) {
      if (auto* text = std::get_if<std::string>(&pieces_.front())) {
        // Moved out before pop_front destroys the piece.
        std::string out = std::move(*text);
        pieces_.pop_front();
        co_return out;
      }
      // The pool thread works on the front piece through `this`, so the stream must outlive the
      // read and no second read may start meanwhile.
      auto bytes = co_await async::run_blocking([this] { return read_file_piece(); });
      if (!bytes)
        co_return std::unexpected(std::move(bytes.error()));
      if (!bytes->empty())
        co_return std::move(*bytes);
      // The end of this file: closed, and on with the next piece.
      pieces_.pop_front();
    }
    co_return std::string();
  }

private:
  // Requires a file piece at the front. No offset is passed; the descriptor itself keeps the place
  // between reads.
  Result<std::string> read_file_piece() {
    const int fd = std::get<UniqueFd>(pieces_.front()).get();
    std::string buffer(kUploadReadBytes, '\0');
    auto got = fs::read_some(fd, buffer);
    if (!got)
      return fail(kUploadUnavailable);
    // Cut to the bytes actually read; size zero tells read() that the file has ended.
    buffer.resize(*got);
    return buffer;
  }

  std::deque<Piece> pieces_;
};

// A body that is not an object gives no text parts rather than an error, which allows a form of
// files alone.
Result<std::vector<std::string>> text_parts(const json::Value& body, const std::string& boundary) {
  std::vector<std::string> parts;
  if (!body.is_object())
    return parts;
  if (body.size() > kMaxFormTextParts)
    return fail(kFormTooManyTextParts);
  std::vector<std::pair<std::string_view, const json::Value*>> members;
  for (const auto& [name, value] : body.items())
    members.emplace_back(name, &value);
  std::ranges::sort(members, {}, &decltype(members)::value_type::first);
  for (const auto& [name, value] : members) {
    // The name is written into the header unescaped, so it must be checked first.
    if (!is_form_field_name(name))
      return fail(kFormTextPartInvalid);
    // Strings go out without JSON quotes, other values as JSON text: "a" is sent as a, and true as
    // true.
    const std::string text =
        value->is_string() ? value->get<std::string>() : json::write_compact_sorted(*value);
    // The blank line ends the part's header; the last line break belongs to the boundary that
    // follows, not to the value.
    parts.push_back("--" + boundary + "\r\nContent-Disposition: form-data; name=\"" +
                    std::string(name) + "\"\r\n\r\n" + text + "\r\n");
  }
  return parts;
}

// With {"uploadTokens": {"photo": "t1"}} and the variable "photo" the result is "t1"; whatever is
// missing on the way, the answer is the same.
Result<std::string> token_of(const json::Value& metadata, const std::string& variable) {
  if (!metadata.is_object())
    return fail(kUploadNotChosen);
  const auto tokens = metadata.find("uploadTokens");
  if (tokens == metadata.end() || !tokens->is_object())
    return fail(kUploadNotChosen);
  const auto token = tokens->find(variable);
  if (token == tokens->end() || !token->is_string())
    return fail(kUploadNotChosen);
  return token->get<std::string>();
}

// Opens the authorised file without following a link in its last component and checks that it
// is still the file that was chosen.
Result<UniqueFd> open_authorized(const UploadAuthorization& authorization) {
  auto file = fs::open_regular_file(authorization.path);
  if (!file) {
    // ELOOP: a link now stands where the chosen file was; 0: something that is no file.
    const int error = file.error().error;
    return fail(error == ELOOP || error == 0 ? kUploadChanged : kUploadUnavailable);
  }
  const struct stat& status = file->status;
  // Device and inode show that it is the same file, while size and modification time reveal an
  // edit in place.
  if (status.st_dev != authorization.device || status.st_ino != authorization.inode ||
      static_cast<std::uint64_t>(status.st_size) != authorization.size ||
      file_modified_time(status) != authorization.modified)
    return fail(kUploadChanged);
  return std::move(file->fd);
}

// Steps under the registry lock: every file field resolved, opened and checked, in list order.
Result<std::deque<Piece>> file_parts(const std::vector<FileField>& file_fields,
                                     const json::Value& metadata, const std::string& boundary,
                                     UploadRegistry& registry) {
  // Held until the function returns, because the entries and their paths are used by reference
  // throughout the loop.
  auto entries = registry.entries().lock();
  if (!entries)
    return fail(kUploadStateUnavailable);
  // Read once, so all fields are judged against the same moment.
  const MonotonicTime now = registry.clock().now_monotonic();
  std::deque<Piece> pieces;
  for (const FileField& file_field : file_fields) {
    // Comes before the field name is placed unescaped in the part header below.
    if (auto valid = validate_file_field(file_field); !valid)
      return fail(std::move(valid.error()));
    auto token = token_of(metadata, file_field.file_variable);
    if (!token)
      return fail(std::move(token.error()));
    const auto entry = (*entries)->find(*token);
    // A token whose expiry equals `now` has already expired. The entry is only looked up, not
    // removed, so a token can serve again until then.
    if (entry == (*entries)->end() || entry->second.expiry <= now)
      return fail(kUploadExpired);
    auto file = open_authorized(entry->second);
    if (!file)
      return fail(std::move(file.error()));
    const std::filesystem::path& path = entry->second.path;
    pieces.emplace_back("--" + boundary + "\r\nContent-Disposition: form-data; name=\"" +
                        file_field.field + "\"; filename=\"" + part_file_name(path) +
                        "\"\r\nContent-Type: " + std::string(part_content_type(path)) + "\r\n\r\n");
    // The descriptor's ownership moves into the queue; if a later field fails, destroying `pieces`
    // closes the files opened so far.
    pieces.emplace_back(std::move(*file));
    pieces.emplace_back(std::string("\r\n"));
  }
  return pieces;
}

} // namespace

// Replaces each character outside the allowed set by one '_', counted per character and not per
// byte: "my photo.png" becomes "my_photo.png" and "图1.png" becomes "_1.png".
std::string part_file_name(const std::filesystem::path& path) {
  const std::string name = text::decode_utf8_lossy(path.filename().string());
  if (name.empty())
    return "upload.bin";
  std::string out;
  for (std::size_t position = 0; position < name.size();) {
    const auto scalar = text::decode_scalar(name, position);
    out += is_file_name_byte(scalar.scalar) ? static_cast<char>(scalar.scalar) : '_';
    position += scalar.length;
  }
  return out;
}

// Goes by the extension alone, in either case; the content is not read.
std::string_view part_content_type(const std::filesystem::path& path) {
  const std::string extension = path.extension().string();
  // substr(1) drops the dot; on an empty view it would throw, hence the test.
  const std::string lowered =
      ascii_lowered(extension.empty() ? std::string_view() : std::string_view(extension).substr(1));
  if (lowered == "jpg" || lowered == "jpeg")
    return "image/jpeg";
  if (lowered == "png")
    return "image/png";
  if (lowered == "webp")
    return "image/webp";
  if (lowered == "mp4")
    return "video/mp4";
  if (lowered == "wav")
    return "audio/wav";
  if (lowered == "mp3")
    return "audio/mpeg";
  return "application/octet-stream";
}

asio::awaitable<Result<MultipartForm>>
build_multipart_form(const std::vector<FileField>& file_fields, const json::Value& metadata,
                     const json::Value& body, UploadRegistry& registry) {
  if (file_fields.empty() || file_fields.size() > kMaxFormFiles)
    co_return fail(kFormFileCountInvalid);
  // Random for each form, since the contents are not searched for a clash with it.
  const std::string boundary = "Kavro" + Uuid::new_v4().to_simple_string();
  auto texts = text_parts(body, boundary);
  if (!texts)
    co_return std::unexpected(std::move(texts.error()));
  // The lambda borrows locals and parameters by reference, which holds because this coroutine
  // stays suspended until the work is done.
  auto files = co_await shell::on_blocking_pool(kUploadStateUnavailable, [&] {
    return file_parts(file_fields, metadata, boundary, registry);
  });
  if (!files)
    co_return std::unexpected(std::move(files.error()));
  std::deque<Piece> pieces;
  for (std::string& text : *texts)
    pieces.emplace_back(std::move(text));
  for (Piece& piece : *files)
    pieces.push_back(std::move(piece));
  // The trailing "--" marks the end of the form; without it a receiver would expect another part.
  pieces.emplace_back("--" + boundary + "--\r\n");
  co_return MultipartForm{"multipart/form-data; boundary=" + boundary,
                          std::make_shared<MultipartBodyStream>(std::move(pieces))};
}

} // namespace kavro::ai
