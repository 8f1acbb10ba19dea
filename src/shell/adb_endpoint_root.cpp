/*
 * Keeps one folder path for the whole process in a set-once slot and hands out copies of it.
 */
#include "shell/adb_endpoint_root.hpp"

#include "shell/registries.hpp"

namespace kavro::shell {
namespace {

struct AdbEndpointRoot : SetOnce<std::filesystem::path> {};

} // namespace

void record_adb_endpoint_root(const std::filesystem::path& root) {
  process_wide<AdbEndpointRoot>().set(root);
}

std::optional<std::filesystem::path> adb_endpoint_root() {
  const std::filesystem::path* root = process_wide<AdbEndpointRoot>().get();
  // A null pointer means nothing was recorded yet.
  if (root == nullptr)
    return std::nullopt;
  return *root;
}

} // namespace kavro::shell
