/*
 * Runs a bundled Python script in a child process to extract media from a link. A run first
 * verifies the engine's files against the manifest, then makes a private home folder, spawns the
 * child, writes one JSON request to its input and reads the reply to the end. The reading races
 * against a time limit, and the exit status goes with the output to the reply reader. Folders that
 * passed verification are remembered in the context, so later runs skip the hashing.
 */
#include "download/extract/detail/extractor_process.hpp"

#include "core/async/runtime.hpp"
#include "core/async/select.hpp"
#include "core/async/time.hpp"
#include "core/crypto.hpp"
#include "core/fs/file_reading.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/process/command.hpp"
#include "core/process/output_reader.hpp"
#include "core/process/spawn.hpp"
#include "download/extract/detail/extractor_reply.hpp"
#include "download/extract/resolve_cache.hpp"
#include "download/state/download_state.hpp"
#include "shell/path_policy.hpp"
#include "shell/runtime_profile.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace kavro::download {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

// The interpreter of the packaged runtime, the one file every run needs.
constexpr std::string_view kPythonName = "python";
// The variables that would point the runtime at code or settings other than the packaged ones.
constexpr std::array<const char*, 3> kDroppedVariables = {"PYTHONPATH", "PYTHONHOME", "APPDATA"};
// The scripts hold the engine to the same rule as the program: never its own cloud service.
constexpr std::string_view kCloudServerVariable = "KAVRO_CLOUD_SERVER_URL";
// All three point at the run's private home, so settings and caches placed through them vanish
// with it.
constexpr std::array<const char*, 3> kHomeVariables = {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"};

// Uses the configured program folder, or else the one holding the running executable; the engine
// lies in vendor/media-extractor below it.
Result<stdfs::path> extractor_folder(const ExtractorSettings& settings) {
  stdfs::path program = settings.program_folder.value_or(stdfs::path());
  if (!settings.program_folder) {
    auto executable = shell::current_executable_path();
    if (!executable || !executable->has_parent_path())
      return fail(kEngineNotInstalled);
    program = executable->parent_path();
  }
  return program / "vendor" / "media-extractor";
}

// Compares each file named in the manifest's "files" object with its SHA-256 digest and stops at
// the first mismatch.
Status check_listed_files(const stdfs::path& folder, std::string_view manifest) {
  auto document = json::parse(manifest);
  if (!document)
    return fail(kResolveFailed);
  const json::Value* files = json::find_member(*document, "files");
  if (files == nullptr || !files->is_object())
    return fail(kResolveFailed);
  std::vector<std::pair<std::string, const json::Value*>> listed;
  for (auto member = files->begin(); member != files->end(); ++member)
    listed.emplace_back(member.key(), &member.value());
  // Sorting fixes which error is reported when several files are wrong: a missing "a.py" is
  // answered before a changed "b.py", whatever order the parser gives.
  std::ranges::sort(listed, {}, &std::pair<std::string, const json::Value*>::first);
  for (const auto& [relative, digest] : listed) {
    auto bytes = fs::read_whole_file(folder / relative, {.follow_links = true});
    if (!bytes)
      return fail(kEngineFileMissing);
    if (!digest->is_string() || digest->get<std::string>() != crypto::sha256_hex(*bytes))
      return fail(kEngineTampered);
  }
  return Status();
}

// An empty folder of the run's own, mode 0700, removed with everything in it when the run ends.
class PrivateHome {
public:
  static Result<PrivateHome> create(const shell::RuntimeRootSlot& root_slot) {
    auto folder = shell::ensure_runtime_dir(kStateFolder, root_slot);
    if (!folder)
      return fail(folder.error());
    // mkdtemp replaces the six X characters in this buffer, so it must be writable, and afterwards
    // it holds the real folder name.
    std::string pattern = (*folder / "extractor-home-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      return fail(kEngineNotStarted);
    return PrivateHome(pattern);
  }
  // The source is left with an empty path, so its destructor does not remove the folder the new
  // object now owns.
  PrivateHome(PrivateHome&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateHome& operator=(PrivateHome&&) = delete;
  ~PrivateHome() {
    if (!path_.empty()) {
      std::error_code ignored;
      stdfs::remove_all(path_, ignored);
    }
  }
  const stdfs::path& path() const { return path_; }

private:
  explicit PrivateHome(stdfs::path path) : path_(std::move(path)) {}
  stdfs::path path_;
};

// Builds the command without starting it. Input and output are pipes for the request and the
// reply, and error output is discarded so that it cannot mix with the reply.
process::Command extractor_command(const stdfs::path& folder, std::string_view script,
                                   const stdfs::path& home, const ExtractorSettings& settings) {
  process::Command command;
  command.program = folder / kPythonName;
  // -I makes Python ignore its PYTHON variables and the user's site folder; -B stops it writing
  // bytecode files, which would otherwise appear beside the packaged scripts.
  command.args = {"-I", "-B", (folder / script).string()};
  command.working_folder = folder;
  for (const char* name : kDroppedVariables)
    command.environment.unset(name);
  for (const char* name : kHomeVariables)
    command.environment.set(name, home.string());
  command.environment.set(
      std::string(kCloudServerVariable),
      settings.cloud_server_url.value_or(shell::built_in_runtime_profile().server_url));
  command.stdin_mode = process::InputMode::pipe;
  command.stdout_mode = process::OutputMode::pipe;
  command.stderr_mode = process::ErrorOutputMode::null;
  command.niceness = settings.niceness;
  return command;
}

// The whole request; the pipe holds far more than the longest link, so this never waits on a
// child that does not read.
Status write_request(fs::UniqueFd input, std::string_view request) {
  // The descriptor is owned by this function and closes on return, which gives the child its end
  // of input. A child that reads to the end would otherwise wait forever.
  if (!input)
    return fail(kResolveFailed);
  while (!request.empty()) {
    const ssize_t written = ::write(input.get(), request.data(), request.size());
    if (written < 0 && errno == EINTR)
      continue;
    // Zero counts as a failure too, because retrying without progress could loop forever.
    if (written <= 0)
      return fail(kResolveFailed);
    // A write may take only part of the request, so the loop goes on with the rest.
    request.remove_prefix(static_cast<std::size_t>(written));
  }
  return Status();
}

// A reply is complete only with both parts: the bytes written and the way the child ended.
struct Finished {
  std::string output;
  process::ExitStatus status;
};

// The output to its end and the exit; past the size limit the child is killed at once.
asio::awaitable<Result<Finished>> read_to_exit(process::OutputReader& output,
                                               const process::Child& child) {
  // Reads before waiting for the exit: a child blocked on a full output pipe would never exit if
  // nobody emptied it.
  auto read = co_await output.read_all(kMaxExtractorReplyBytes, process::OverflowPolicy::fail);
  if (!read) {
    static_cast<void>(child.kill());
    // Waits after the kill so that the child is reaped before the error is returned.
    static_cast<void>(co_await child.async_wait());
    co_return fail(std::string(read.error().kind == process::ProcessErrorKind::output_too_large
                                   ? kReplyTooLarge
                                   : kResolveFailed));
  }
  auto status = co_await child.async_wait();
  if (!status)
    co_return fail(kResolveFailed);
  co_return Finished{std::move(read->bytes), *status};
}

} // namespace

// Gives the engine's folder once its files are verified. It does blocking file work, so
// run_media_extractor calls it through run_blocking.
Result<stdfs::path> verify_extractor_files(const ResolveContext& context,
                                           const ExtractorSettings& settings) {
  auto folder = extractor_folder(settings);
  if (!folder)
    return folder;
  std::error_code error;
  // Tested before the remembered folders, so an interpreter that has disappeared is reported even
  // for a folder that passed earlier.
  if (!stdfs::is_regular_file(*folder / kPythonName, error))
    return fail(kEngineNotInstalled);
  auto verified = context.extractor_folders.lock();
  if (!verified)
    return fail(kResolveFailed);
  if ((*verified)->contains(*folder))
    return folder;
  // The folder is remembered only after the whole list passes, so a failed one is hashed again on
  // the next run.
  if (auto checked = check_listed_files(*folder, settings.manifest); !checked)
    return fail(checked.error());
  (*verified)->insert(*folder);
  return folder;
}

// The script text, context and settings are borrowed across suspensions, so the caller must keep
// them alive until the coroutine finishes.
asio::awaitable<Result<json::Value>> run_media_extractor(std::string url, std::string_view script,
                                                         const ResolveContext& context,
                                                         const ExtractorSettings& settings) {
  auto folder = co_await async::run_blocking(
      [&context, &settings] { return verify_extractor_files(context, settings); });
  if (!folder)
    co_return fail(folder.error());
  // Made after verification, so a rejected engine leaves no home folder behind.
  auto home =
      co_await async::run_blocking([&context] { return PrivateHome::create(context.root_slot); });
  if (!home)
    co_return fail(kEngineNotStarted);
  // Declared after the home, so the child is gone before its home is removed.
  auto child =
      co_await process::async_spawn(extractor_command(*folder, script, home->path(), settings));
  if (!child)
    co_return fail(kEngineNotStarted);
  json::Value request = json::Value::object();
  request["url"] = url;
  if (auto written = write_request(child->take_stdin(), json::write_compact(request)); !written)
    co_return fail(written.error());
  process::OutputReader output(co_await asio::this_coro::executor, child->take_stdout());
  // A race, not a timeout around the reading: a read stopped by the deadline must not pass for
  // a failed pipe.
  auto raced =
      co_await async::select(read_to_exit(output, *child), async::sleep(settings.time_limit));
  // Index 1 is the sleep, so the time limit won. The child is killed and then awaited, because
  // returning removes its home folder.
  if (raced.index() == 1) {
    static_cast<void>(child->kill());
    static_cast<void>(co_await child->async_wait());
    co_return fail(kExtractorTimedOut);
  }
  auto& finished = std::get<0>(raced);
  if (!finished)
    co_return fail(finished.error());
  // A child ended by a signal is passed on as -1, which no normal exit gives: signal 9 becomes -1,
  // while an exit with code 9 stays 9.
  co_return read_extractor_reply(finished->output,
                                 finished->status.signaled ? -1 : finished->status.value);
}

} // namespace kavro::download
