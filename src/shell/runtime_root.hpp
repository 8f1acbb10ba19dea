#pragma once

// The runtime root: the one folder under which every file of the program's own lives, fixed once
// at start-up. An installed program keeps it in the user's data folder (`$XDG_DATA_HOME/Kavro`,
// else `$HOME/.local/share/Kavro`); a development build whose executable lies inside its own
// checkout keeps it in `<checkout>/.dev/runtime/Kavro`, so it never touches the data of an
// installed copy running beside it. After start-up the root path is all anyone sees of the mode.

#include "core/result.hpp"
#include "shell/environment.hpp"
#include "shell/registries.hpp"
#include "shell/runtime_profile.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string_view>

namespace kavro::shell {

inline constexpr std::string_view kRuntimeNotInitialized = "Kavro runtime is not initialized";
inline constexpr std::string_view kUnexpectedIdentity = "Unexpected isolated development identity";
inline constexpr std::string_view kDataFolderUnavailable = "LOCALAPPDATA is unavailable";
inline constexpr std::string_view kInitializedTwice = "Kavro runtime initialized twice";
inline constexpr std::string_view kInvalidInstalledRuntime = "Invalid installed runtime";
inline constexpr std::string_view kInvalidExecutablePath = "Invalid executable path";
inline constexpr std::string_view kPackagedAdbMissing = "安装包缺少 Kavro ADB runtime";
inline constexpr std::string_view kNoExistingAncestor = "No existing runtime ancestor";
inline constexpr std::string_view kAncestorOutside = "Runtime ancestor resolves outside D checkout";
inline constexpr std::string_view kDirectoryOutside =
    "Runtime directory resolves outside D checkout";
// What the process entry prints in front of a start-up error before it ends.
inline constexpr std::string_view kIsolationFailedPrefix = "D development isolation failed: ";

// The set-once slot of the root path. The program has one (`runtime_root_slot`); tests drive
// start-up against slots of their own.
class RuntimeRootSlot {
public:
  // The root, or "Kavro runtime is not initialized" before start-up stored it.
  Result<std::filesystem::path> root() const;
  // False when a root is stored already.
  bool set(std::filesystem::path root) { return slot_.set(std::move(root)); }

private:
  SetOnce<std::filesystem::path> slot_;
};

RuntimeRootSlot& runtime_root_slot();

// A copy of this process's root. Cheap; any thread, any time.
Result<std::filesystem::path> runtime_root();

// Sets up the packaged ADB endpoint on the root's `adb` folder with the chosen adb executable.
// The device bridge supplies it: it builds on this module, so the shell cannot call it directly.
using AdbEndpointInitializer =
    std::function<Status(const std::filesystem::path& root, const std::filesystem::path& adb)>;

// Everything start-up reads from outside, so that every mode and every failure can be driven.
struct RuntimeInputs {
  // The running executable as the system reports it (not canonicalised).
  Result<std::filesystem::path> executable_path;
  // The development checkout recorded by the build; none in an installed-program build.
  std::optional<std::filesystem::path> development_checkout;
  Environment* environment = nullptr;
  const Profile* profile = nullptr;
  // Written to `config/runtime-identity.json`.
  std::string_view profile_text;
  AdbEndpointInitializer initialize_adb_endpoint;
  // Receives the "Kavro DEV " lines (standard error in the program).
  std::ostream* diagnostics = nullptr;
  std::int64_t pid = 0;
  RuntimeRootSlot* root_slot = nullptr;
};

// The inputs of this process: /proc/self/exe, the build's checkout, the real environment, the
// built-in profile, standard error, getpid() and the process-wide slot.
RuntimeInputs process_runtime_inputs(AdbEndpointInitializer initialize_adb_endpoint);

// Fixes the root, creates its folders (owner-only), initialises the packaged ADB endpoint,
// points the temporary, data and web view folders of the process into the root, removes the
// variables that could redirect the web view or the host service, and writes the runtime
// identity and the resolved paths for diagnosis. Runs first, before any other thread exists.
// A failure returns at once; what was already made stays.
[[nodiscard]] Status initialize_runtime(const RuntimeInputs& inputs);

// The fully resolved form of an existing path (links and ".." resolved) as UTF-8 text, invalid
// sequences replaced; the system's error when it cannot be resolved.
Result<std::filesystem::path> normalize_existing_path(const std::filesystem::path& path);

// Creates `path` with its missing parents (mode 0700), but only when both its nearest existing
// ancestor and the created folder resolve inside `base` (a canonical path): a link or ".." in
// the path cannot place the program's folders elsewhere.
[[nodiscard]] Status ensure_dir_within_base(const std::filesystem::path& path,
                                            const std::filesystem::path& base);

// The running executable's path (/proc/self/exe), or the system's error.
Result<std::filesystem::path> current_executable_path();

} // namespace kavro::shell
