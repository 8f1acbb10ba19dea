/*
 * Turns the start-up inputs into a root folder and prepares the process to live inside it.
 * `initialize_runtime` drives the steps: place the root, store it in the slot, make the folders,
 * hand the adb path to the endpoint initializer, change the environment, then write the identity
 * and the path reports. The order matters, because later steps resolve or write into folders that
 * earlier ones made. Folders are made through `ensure_dir_within_base`, except the user's data
 * folder, which is itself the base of an installed root.
 */
#include "shell/runtime_root.hpp"

#include "core/errno_text.hpp"
#include "core/fs/write_in_place.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "shell/build_settings.hpp"
#include "shell/path_components.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kavro::shell {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kDevelopmentRoot = ".dev/runtime/Kavro";
constexpr std::string_view kRootName = "Kavro";
constexpr std::string_view kPackagedAdb = "vendor/platform-tools/adb";

// The folders of the root, in the order they are made; the root itself comes first.
constexpr std::array<std::string_view, 10> kStandardFolders = {
    "",     "adb",         "cache",  "cache/webview", "cache/temp", "cache/local-appdata",
    "logs", "credentials", "config", "preview-cache"};

// The folders whose resolved paths are reported, in the order of the report lines.
constexpr std::array<std::string_view, 4> kReportedFolders = {"config", "credentials", "cache",
                                                              "logs"};

// Variables that could redirect the web view or the host service. The Qt web view reads its
// browser switches from QTWEBENGINE_CHROMIUM_FLAGS as well, so an inherited value is removed too.
constexpr std::array<std::string_view, 4> kRemovedVariables = {
    "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "QTWEBENGINE_CHROMIUM_FLAGS", "ZELT_SERVER_WS",
    "ZELT_HOST_CREDENTIAL"};

// Creates the folder and every missing parent with mode 0700 (an existing folder is fine).
Status create_private_directories(const stdfs::path& path) {
  stdfs::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    // The root "/" needs no creation, and a trailing slash yields an empty last part.
    if (part.empty() || part == prefix.root_path())
      continue;
    if (::mkdir(prefix.c_str(), 0700) == 0)
      continue;
    // Saved at once, because the directory test below may change errno.
    const int error = errno;
    std::error_code ignored;
    if (error == EEXIST && stdfs::is_directory(prefix, ignored))
      continue;
    // EEXIST gets here only when the existing entry is not a folder, such as a plain file or a
    // dangling link, so the message says ENOTDIR instead.
    return fail(errno_text(error == EEXIST ? ENOTDIR : error));
  }
  return {};
}

// The base of the installed root: the user's data folder, made (0700) when it is missing, as a
// fresh account may not have it yet.
Result<stdfs::path> installed_base(const Environment& environment) {
  stdfs::path base;
  const auto data_home = environment.get("XDG_DATA_HOME");
  const auto home = environment.get("HOME");
  // A relative XDG_DATA_HOME is invalid and must be ignored.
  if (data_home && stdfs::path(*data_home).is_absolute()) {
    base = *data_home;
  } else if (home && !home->empty()) {
    base = stdfs::path(*home) / ".local/share";
  } else {
    return fail(kDataFolderUnavailable);
  }
  if (auto made = create_private_directories(base); !made)
    return std::unexpected(made.error());
  // Resolved only now, since realpath needs an existing folder; the containment checks compare
  // resolved paths with this base.
  return normalize_existing_path(base);
}

struct Placement {
  bool development = false;
  // Meaningful only when `development` is true; otherwise it may be empty or name a folder that
  // does not exist.
  stdfs::path checkout;
  stdfs::path root;
};

Result<Placement> place_root(const RuntimeInputs& inputs) {
  Placement placement;
  bool checkout_exists = false;
  if (inputs.development_checkout) {
    placement.checkout = *inputs.development_checkout;
    std::error_code error;
    // A recorded checkout that is gone is no error: the program is then placed like an installed
    // one.
    if (stdfs::exists(placement.checkout, error)) {
      auto canonical = normalize_existing_path(placement.checkout);
      if (!canonical)
        return std::unexpected(canonical.error());
      placement.checkout = *canonical;
      checkout_exists = true;
    }
  }
  if (!inputs.executable_path)
    return std::unexpected(inputs.executable_path.error());
  const stdfs::path& executable = *inputs.executable_path;
  placement.development = checkout_exists && path_starts_with(executable, placement.checkout);
  // Compared before any folder is made, so a wrong identity leaves the disk untouched.
  if (*inputs.profile != expected_runtime_identity()) {
    return fail(kUnexpectedIdentity);
  }
  if (placement.development) {
    placement.root = placement.checkout / kDevelopmentRoot;
    return placement;
  }
  auto base = installed_base(*inputs.environment);
  if (!base)
    return std::unexpected(base.error());
  // With HOME=/home/u and no XDG_DATA_HOME, the root becomes /home/u/.local/share/Kavro. A
  // development root is not created here but by `create_standard_folders`.
  placement.root = *base / kRootName;
  if (auto made = ensure_dir_within_base(placement.root, *base); !made) {
    return std::unexpected(made.error());
  }
  return placement;
}

Status create_standard_folders(const Placement& placement) {
  stdfs::path base = placement.checkout;
  if (!placement.development) {
    // Refuses a root such as "/" or a bare "Kavro", which has no parent folder to serve as the
    // base.
    if (!placement.root.has_relative_path() || placement.root.parent_path().empty()) {
      return fail(kInvalidInstalledRuntime);
    }
    base = placement.root.parent_path();
  }
  for (const auto folder : kStandardFolders) {
    // Joining the empty name would add a trailing slash, so the root is passed as it is.
    const stdfs::path path = folder.empty() ? placement.root : placement.root / folder;
    if (auto made = ensure_dir_within_base(path, base); !made)
      return made;
  }
  return {};
}

// Prefers the copy beside the executable in both modes: for /opt/kavro/app that is
// /opt/kavro/vendor/platform-tools/adb. Only a development build falls back to the checkout, and
// that path is returned without testing that it exists.
Result<stdfs::path> choose_packaged_adb(const Placement& placement, const stdfs::path& executable) {
  const stdfs::path folder = executable.parent_path();
  if (folder.empty())
    return fail(kInvalidExecutablePath);
  const stdfs::path beside = folder / kPackagedAdb;
  std::error_code error;
  if (stdfs::is_regular_file(beside, error))
    return beside;
  // The endpoint itself reports a missing checkout copy, with its own message.
  if (placement.development)
    return placement.checkout / kPackagedAdb;
  return fail(kPackagedAdbMissing);
}

void isolate_environment(Environment& environment, const stdfs::path& root) {
  const std::string temp = (root / "cache/temp").string();
  environment.set("TEMP", temp);
  environment.set("TMP", temp);
  environment.set("TMPDIR", temp);
  environment.set("LOCALAPPDATA", (root / "cache/local-appdata").string());
  environment.set("WEBVIEW2_USER_DATA_FOLDER", (root / "cache/webview").string());
  for (const auto name : kRemovedVariables)
    environment.remove(name);
}

// The resolved paths for diagnosis, as one pretty JSON object with its keys in byte order; the
// standard folders are also printed as "Kavro DEV " lines.
Result<std::string> isolation_paths_text(const RuntimeInputs& inputs, const stdfs::path& root,
                                         const stdfs::path& adb) {
  json::Value paths = json::Value::object();
  // Stores the resolved folder under `key` and returns it for printing. Resolving fails for a
  // missing folder, so the standard folders must have been made before.
  auto add_canonical = [&](const std::string& key, std::string_view folder) -> Result<std::string> {
    auto canonical = normalize_existing_path(root / folder);
    if (!canonical)
      return std::unexpected(canonical.error());
    paths[key] = canonical->string();
    return canonical->string();
  };
  for (const auto folder : kReportedFolders) {
    auto canonical = add_canonical(std::string(folder), folder);
    if (!canonical)
      return canonical;
    *inputs.diagnostics << "Kavro DEV " << folder << " = " << *canonical << '\n';
  }
  // These two go into the JSON object only, under keys that differ from their folder names; no
  // line is printed for them.
  for (const auto& [key, folder] : {std::pair{"webview", "cache/webview"}, {"adbRuntime", "adb"}}) {
    if (auto canonical = add_canonical(key, folder); !canonical)
      return canonical;
  }
  // Not resolved, unlike the folders, so a checkout copy that does not exist causes no failure
  // here.
  paths["adbExecutable"] = path_text(adb);
  paths["instanceAddress"] = inputs.profile->instance_address;
  paths["pid"] = inputs.pid;
  return json::write(paths, {.layout = json::Layout::pretty, .keys = json::KeyOrder::sorted});
}

} // namespace

// Returns a copy, so callers never hold a pointer into the slot.
Result<stdfs::path> RuntimeRootSlot::root() const {
  const stdfs::path* root = slot_.get();
  if (root == nullptr)
    return fail(kRuntimeNotInitialized);
  return *root;
}

RuntimeRootSlot& runtime_root_slot() {
  return process_wide<RuntimeRootSlot>();
}

Result<stdfs::path> runtime_root() {
  return runtime_root_slot().root();
}

Result<stdfs::path> current_executable_path() {
  std::error_code error;
  stdfs::path path = stdfs::read_symlink("/proc/self/exe", error);
  if (error)
    return fail(error.message());
  return path;
}

RuntimeInputs process_runtime_inputs(AdbEndpointInitializer initialize_adb_endpoint) {
  RuntimeInputs inputs;
  // A failure is kept in the result rather than reported here; `place_root` returns it when
  // start-up runs.
  inputs.executable_path = current_executable_path();
  if (build_settings::development_build)
    inputs.development_checkout = stdfs::path(build_settings::development_checkout);
  inputs.environment = &process_environment();
  inputs.profile = &built_in_runtime_profile();
  // The field is only a view; it stays valid because the process-wide text is never destroyed.
  inputs.profile_text = built_in_runtime_profile_text();
  inputs.initialize_adb_endpoint = std::move(initialize_adb_endpoint);
  inputs.diagnostics = &std::cerr;
  inputs.pid = ::getpid();
  inputs.root_slot = &runtime_root_slot();
  return inputs;
}

Status initialize_runtime(const RuntimeInputs& inputs) {
  auto placement = place_root(inputs);
  if (!placement)
    return std::unexpected(placement.error());
  const stdfs::path& root = placement->root;
  // Claimed before the standard folders are made. If a later step fails the root stays stored, so
  // another attempt with the same slot ends in `kInitializedTwice`.
  if (!inputs.root_slot->set(root))
    return fail(kInitializedTwice);
  if (auto made = create_standard_folders(*placement); !made)
    return made;

  auto adb = choose_packaged_adb(*placement, *inputs.executable_path);
  if (!adb)
    return std::unexpected(adb.error());
  // Runs before the environment is changed, so the initializer still sees the inherited temporary
  // folders and variables.
  if (auto endpoint = inputs.initialize_adb_endpoint(root / "adb", *adb); !endpoint) {
    return endpoint;
  }
  isolate_environment(*inputs.environment, root);

  if (auto written =
          fs::write_file_in_place(root / "config/runtime-identity.json", inputs.profile_text);
      !written) {
    return written;
  }
  auto paths = isolation_paths_text(inputs, root, *adb);
  if (!paths)
    return std::unexpected(paths.error());
  if (auto written = fs::write_file_in_place(root / "logs/isolation-paths.json", *paths);
      !written) {
    return written;
  }
  // The same text under a name of this process's own: pid 4242 writes
  // logs/isolation-paths-4242.json, while the fixed name above is shared by successive runs.
  return fs::write_file_in_place(
      root / ("logs/isolation-paths-" + std::to_string(inputs.pid) + ".json"), *paths);
}

Result<stdfs::path> normalize_existing_path(const stdfs::path& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it has to be released with
  // free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved)
    return fail(errno_text(errno));
  return stdfs::path(path_text(resolved.get()));
}

Status ensure_dir_within_base(const stdfs::path& path, const stdfs::path& base) {
  std::optional<stdfs::path> ancestor;
  // Walks up to the nearest entry that exists. For <base>/Kavro/cache/temp with only <base>
  // present, it tries temp, cache and Kavro, then stops at <base>. A dangling link counts as
  // missing, as does an entry that cannot be examined.
  for (stdfs::path candidate = path;; candidate = candidate.parent_path()) {
    std::error_code error;
    if (stdfs::exists(candidate, error)) {
      ancestor = candidate;
      break;
    }
    // The walk ends at "/", which is its own parent, or at the empty path that a relative one
    // shrinks to.
    if (candidate.empty() || candidate.parent_path() == candidate)
      break;
  }
  if (!ancestor)
    return fail(kNoExistingAncestor);
  auto resolved_ancestor = normalize_existing_path(*ancestor);
  if (!resolved_ancestor)
    return std::unexpected(resolved_ancestor.error());
  // Checked before creating anything, so an existing link that leads out of the base is refused
  // while nothing has been made.
  if (!path_starts_with(*resolved_ancestor, base))
    return fail(kAncestorOutside);

  if (auto made = create_private_directories(path); !made)
    return made;
  // The first check saw only the part that already existed; the finished path is resolved again to
  // cover the components added since.
  auto resolved = normalize_existing_path(path);
  if (!resolved)
    return std::unexpected(resolved.error());
  if (!path_starts_with(*resolved, base))
    return fail(kDirectoryOutside);
  return {};
}

} // namespace kavro::shell
