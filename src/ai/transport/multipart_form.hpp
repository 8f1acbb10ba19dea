#pragma once

// multipart/form-data bodies (RFC 7578) of file uploads: the text members of a request body
// become text parts, each file field the authorised file its token names. The files are opened
// and checked against their authorisation when the form is built and then streamed in reads of
// at most 64 KiB, so a 100 MiB file never sits in memory; the length is not known in advance and
// the body goes out chunked.

#include "ai/records/file_field.hpp"
#include "ai/transport/upload_registry.hpp"
#include "core/http/session.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::ai {

inline constexpr std::size_t kMaxFormFiles = 8;
inline constexpr std::size_t kMaxFormTextParts = 32;
inline constexpr std::size_t kUploadReadBytes = 65536;

inline constexpr std::string_view kFormFileCountInvalid = "Multipart文件数量无效";
inline constexpr std::string_view kFormTooManyTextParts = "Multipart文本字段过多";
inline constexpr std::string_view kFormTextPartInvalid = "Multipart文本字段无效";
inline constexpr std::string_view kUploadNotChosen = "请重新选择需要上传的文件";
inline constexpr std::string_view kUploadExpired = "文件选择已过期，请重新选择";
inline constexpr std::string_view kUploadUnavailable = "所选文件已经不可用";
inline constexpr std::string_view kUploadChanged = "所选文件已发生变化，请重新选择";

struct MultipartForm {
  // "multipart/form-data; boundary=" and the boundary.
  std::string content_type;
  // `multipart_body_stream`: the pieces in order; a failed file read aborts the body.
  std::shared_ptr<http::BodySource> body;
};

// Builds the form of `file_fields` (1 to 8), whose tokens the member "uploadTokens" of
// `metadata` names, and the members of `body` when it is an object. The files are opened on the
// blocking pool under the lock of `registry`, which authorised them; on an error every file opened
// so far is closed.
boost::asio::awaitable<Result<MultipartForm>>
build_multipart_form(const std::vector<FileField>& file_fields, const json::Value& metadata,
                     const json::Value& body, UploadRegistry& registry);

// The file name a part carries: the name's characters other than ASCII letters, digits, "-", "."
// and "_" each become one "_"; "upload.bin" for a path without a name.
std::string part_file_name(const std::filesystem::path& path);

// The part's content type by the file's extension; "application/octet-stream" for any other.
std::string_view part_content_type(const std::filesystem::path& path);

} // namespace kavro::ai
