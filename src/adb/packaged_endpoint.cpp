/*
 * Sets up the packaged adb endpoint and hands it out. Initialisation checks the paths, makes the
 * folders and then fills a set-once slot; the PrivateAdb overload also records the root once that
 * has succeeded. The readers give an error until the slot is filled, so initialisation has to come
 * first.
 */
#include "adb/packaged_endpoint.hpp"

#include "adb/private_adb.hpp"
#include "shell/adb_endpoint_root.hpp"
#include "shell/path_components.hpp"

#include <array>
#include <string>
#include <system_error>

namespace kavro::adb {
namespace {

namespace stdfs = std::filesystem;

constexpr std::array<std::string_view, 3> kEndpointFolders = {"logs", "temp", "profile/.android"};

} // namespace

Status initialize_packaged_adb_endpoint(const stdfs::path& root, const stdfs::path& adb_path,
                                        PackagedAdbEndpointSlot& slot) {
  std::error_code error;
  if (!root.is_absolute() || !adb_path.is_absolute() || !stdfs::is_regular_file(adb_path, error)) {
    return fail(kRuntimeUnavailable);
  }
  // Runs before the slot is looked at, so a repeated initialisation also restores folders deleted
  // since. Folders that already exist are no error.
  for (const auto folder : kEndpointFolders) {
    stdfs::create_directories(root / folder, error);
    if (error)
      return fail(error.message());
  }
  if (const PackagedAdbEndpoint* stored = slot.get()) {
    if (shell::same_path(stored->root, root) && shell::same_path(stored->adb_path, adb_path)) {
      return {};
    }
    return fail(kEndpointCannotChange);
  }
  // The slot was empty a moment ago, so a refusal here means another thread stored its endpoint in
  // between.
  if (!slot.set(PackagedAdbEndpoint{.root = root, .adb_path = adb_path})) {
    return fail(kInitializationRaced);
  }
  return {};
}

Status initialize_packaged_adb_endpoint(const stdfs::path& root, const stdfs::path& adb_path,
                                        PrivateAdb& adb) {
  auto& slot = adb.endpoint();
  if (auto initialized = initialize_packaged_adb_endpoint(root, adb_path, slot); !initialized) {
    return initialized;
  }
  // The slot is filled after a success, so get() is not null here.
  shell::record_adb_endpoint_root(slot.get()->root);
  return {};
}

Result<const PackagedAdbEndpoint*> packaged_adb_endpoint(PrivateAdb& adb) {
  const PackagedAdbEndpoint* endpoint = adb.endpoint().get();
  if (endpoint == nullptr)
    return fail(kEndpointUninitialized);
  return endpoint;
}

Result<std::filesystem::path> packaged_adb_path(PrivateAdb& adb) {
  auto endpoint = packaged_adb_endpoint(adb);
  if (!endpoint)
    return fail(endpoint.error());
  return (*endpoint)->adb_path;
}

} // namespace kavro::adb
