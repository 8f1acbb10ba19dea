/*
 * Derives a stable hash for this installation and leaves small JSON records under the runtime
 * root. Each public command resolves that root first and passes its error on, so without a root no
 * file is touched. The two status records go out as one in-place write each, while a network
 * record is checked against the profile before it is appended as a single JSON line. Failures come
 * back as results carrying an error text.
 */
#include "shell/commands/detail/diagnostics_commands.hpp"

#include "core/crypto.hpp"
#include "core/errno_text.hpp"
#include "core/fs/file_reading.hpp"
#include "core/fs/open_file.hpp"
#include "core/fs/write_in_place.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/text/utf8.hpp"
#include "core/uuid.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace kavro::shell {
namespace {

namespace stdfs = std::filesystem;

Result<std::string> read_text_file(const stdfs::path& path) {
  auto text = fs::read_whole_file(path, {.follow_links = true});
  if (!text)
    return text;
  if (!text::is_valid_utf8(*text))
    return fail(kInvalidUtf8Stream);
  return text;
}

// The identifier, created on first use.
Result<std::string> machine_identifier(const stdfs::path& file) {
  std::error_code error;
  // The check follows symbolic links, as the read does. It yields false on an error too, so a file
  // whose status cannot be read takes the creation path like a missing one.
  if (stdfs::is_regular_file(file, error))
    return read_text_file(file);
  const std::string identifier = Uuid::new_v4().to_string();
  stdfs::create_directories(file.parent_path(), error);
  // Only the error code tells failure: create_directories also returns false when the folder
  // already exists.
  if (error)
    return fail(error.message());
  if (auto written = fs::write_file_in_place(file, identifier); !written) {
    return fail(std::move(written.error()));
  }
  return identifier;
}

std::string sorted_pretty(const json::Value& record) {
  return json::write(record, {.layout = json::Layout::pretty, .keys = json::KeyOrder::sorted});
}

bool is_network_target(const Profile& profile, std::string_view method, std::string_view origin,
                       std::string_view path) {
  // The match is exact: a trailing slash or a different letter case makes it another origin.
  if (origin != profile.server_url)
    return false;
  if (path.size() < 8)
    return false;
  // "/api/v1/" is a prefix and passes even with nothing behind it; the health path must match
  // whole, so "/health/live/x" is refused.
  if (!path.starts_with("/api/v1/") && path != "/health/live")
    return false;
  // No query string or fragment is ever recorded.
  if (path.find_first_of("\n\r#?") != std::string_view::npos)
    return false;
  // Both limits are inclusive and count bytes: "OPTIONS" with 7 passes, a method of 9 does not.
  return method.size() <= 8 && path.size() <= 300;
}

Status append_line(const stdfs::path& file, std::string_view line) {
  // O_APPEND puts each write at the current end of the file, keeping earlier records. O_CREAT
  // makes the file but not its folder, so a missing folder fails here.
  fs::UniqueFd opened = fs::open_file(file, O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (!opened)
    return fail(errno_text(errno));
  Status written = fs::write_all(opened.get(), line);
  // The close runs even after a failed write, but its error is reported only if the write
  // succeeded, so the first cause is kept.
  if (!opened.close() && written)
    written = fail(errno_text(errno));
  return written;
}

} // namespace

std::int64_t DiagnosticsEnvironment::current_process_id() {
  return ::getpid();
}

Result<std::string> machine_fingerprint(const RuntimeRootSlot& root_slot) {
  auto root = root_slot.root();
  if (!root)
    return fail(std::move(root.error()));
  auto identifier = machine_identifier(*root / kMachineIdFile);
  if (!identifier)
    return identifier;
  std::string input(kFingerprintPrefix);
  // Trimming keeps the hash the same when the file has gained a trailing newline.
  input += text::trim(*identifier);
  return crypto::sha256_hex(input);
}

Status development_client_ready(const DiagnosticsEnvironment& environment) {
  auto root = environment.root_slot->root();
  if (!root)
    return fail(std::move(root.error()));
  json::Value record = {{"frontendReady", true},
                        {"nativeBridgeReady", true},
                        {"pid", environment.pid},
                        {"time", now_rfc3339(*environment.clock)}};
  return fs::write_file_in_place(*root / kFrontendReadyFile, sorted_pretty(record));
}

Status development_verification(const DiagnosticsEnvironment& environment, std::uint64_t accounts,
                                std::uint64_t groups) {
  auto root = environment.root_slot->root();
  if (!root)
    return fail(std::move(root.error()));
  const Profile& profile = *environment.profile;
  json::Value record = {{"accountCount", accounts},
                        {"accountDataLoaded", true},
                        {"groupCount", groups},
                        {"groupDataLoaded", true},
                        {"loggedIn", true},
                        {"organization", profile.organization},
                        {"pid", environment.pid},
                        {"server", profile.server_url},
                        {"time", now_rfc3339(*environment.clock)}};
  return fs::write_file_in_place(*root / kAccountVerificationFile, sorted_pretty(record));
}

Status development_network_record(const DiagnosticsEnvironment& environment,
                                  std::string_view method, std::string_view origin,
                                  std::string_view path, std::uint16_t status) {
  auto root = environment.root_slot->root();
  if (!root)
    return fail(std::move(root.error()));
  if (!is_network_target(*environment.profile, method, origin, path)) {
    return fail(kInvalidNetworkDiagnostic);
  }
  json::Value record = {{"method", method}, {"origin", origin},
                        {"path", path},     {"pid", environment.pid},
                        {"status", status}, {"time", now_rfc3339(*environment.clock)}};
  // The newline ends the record, so the next append starts a line of its own.
  return append_line(*root / kNetworkTargetsFile, json::write_compact_sorted(record) + "\n");
}

} // namespace kavro::shell
