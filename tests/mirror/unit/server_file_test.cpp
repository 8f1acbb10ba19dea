// Where the packaged server file is found.
#include "mirror/server_file.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

namespace kavro::mirror {
namespace {

using kavro::testing::TempFolder;

// Checks where packaged_scrcpy_server_path looks, with real files in temporary folders: the
// resource folder comes first, then the checkout if the search names one. The tests build up the
// folders step by step and ask again after each change. The helper creates the parent folders
// first, as the file lies two folders deep under either root.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  kavro::testing::write_file(path, bytes);
}

TEST(server_file, beside_the_program_then_in_the_checkout) {
  TempFolder resources;
  TempFolder checkout;
  ServerFileSearch search{.resource_folder = resources.path(),
                          .development_checkout = checkout.path()};

  // Both roots are still empty, so neither place can answer.
  EXPECT_EQ(packaged_scrcpy_server_path(search).error().message,
            "未找到内置 scrcpy-server，请重新安装Kavro");

  // A folder of that name is no file.
  std::filesystem::create_directories(checkout.path() / "vendor/scrcpy/scrcpy-server");
  EXPECT_FALSE(packaged_scrcpy_server_path(search));
  // The folder has to go before a file can be written under the same name.
  std::filesystem::remove(checkout.path() / "vendor/scrcpy/scrcpy-server");

  write_file(checkout.path() / "vendor/scrcpy/scrcpy-server", "jar");
  EXPECT_EQ(packaged_scrcpy_server_path(search), checkout.path() / "vendor/scrcpy/scrcpy-server");

  write_file(resources.path() / "vendor/scrcpy/scrcpy-server", "jar");
  // The checkout's copy is still in place, so this result proves precedence and not just presence.
  EXPECT_EQ(packaged_scrcpy_server_path(search), resources.path() / "vendor/scrcpy/scrcpy-server");
}

TEST(server_file, installed_program_never_looks_into_a_checkout) {
  TempFolder resources;
  TempFolder checkout;
  write_file(checkout.path() / "vendor/scrcpy/scrcpy-server", "jar");
  const ServerFileSearch installed{.resource_folder = resources.path(),
                                   .development_checkout = std::nullopt};
  // A usable file does lie in the checkout; the lookup fails because the search carries no
  // checkout path.
  EXPECT_FALSE(packaged_scrcpy_server_path(installed));
}

TEST(server_file, unknown_resource_folder_fails_without_trying_the_checkout) {
  TempFolder checkout;
  write_file(checkout.path() / "vendor/scrcpy/scrcpy-server", "jar");
  // The resource folder is given as an error instead of a path. The lookup answers with its usual
  // message, not with the "no folder" text held here.
  const ServerFileSearch search{.resource_folder = kavro::fail(std::string("no folder")),
                                .development_checkout = checkout.path()};
  EXPECT_EQ(packaged_scrcpy_server_path(search).error().message,
            "未找到内置 scrcpy-server，请重新安装Kavro");
}

} // namespace
} // namespace kavro::mirror
