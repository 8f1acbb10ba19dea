/*
 * Checks how the data root and the projects folder are derived from the runtime root slot: both
 * fail while the slot is unset, and only the projects folder is created on disk, when it is asked
 * for.
 */
#include "ai/studio/data_folders.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

namespace kavro::ai {
namespace {

namespace stdfs = std::filesystem;

TEST(DataFolders, need_the_runtime_root_and_create_nothing_before_it) {
  const shell::RuntimeRootSlot unset;
  for (const auto& result : {app_data_root(unset), projects_root_dir(unset)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, shell::kRuntimeNotInitialized);
  }
}

TEST(DataFolders, projects_folder_is_made_below_the_root_on_every_call) {
  kavro::testing::TempFolder temp;
  shell::RuntimeRootSlot slot;
  ASSERT_TRUE(slot.set(temp / "root"));
  EXPECT_EQ(app_data_root(slot).value(), temp / "root");
  // Neither setting the slot nor asking for the root creates it.
  EXPECT_FALSE(stdfs::exists(temp / "root"));

  const auto first = projects_root_dir(slot);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, temp / "root/KavroProjects");
  EXPECT_TRUE(stdfs::is_directory(*first));
  // Removing the tree shows that a later call makes the folder again and does not rely on an
  // earlier one.
  stdfs::remove_all(temp / "root");
  EXPECT_EQ(projects_root_dir(slot).value(), *first);
  EXPECT_TRUE(stdfs::is_directory(*first));
}

TEST(DataFolders, projects_folder_that_cannot_be_made_reports_the_system_text) {
  kavro::testing::TempFolder temp;
  shell::RuntimeRootSlot slot;
  ASSERT_TRUE(slot.set(temp / "root"));
  kavro::testing::write_file(temp / "root", "a file where the root should be");
  const auto result = projects_root_dir(slot);
  ASSERT_FALSE(result);
  // The same failing call supplies the expected text, so the test does not depend on the
  // platform's wording.
  std::error_code expected;
  stdfs::create_directories(temp / "root/KavroProjects", expected);
  EXPECT_EQ(result.error().message, std::string(kProjectsFolderNotCreated) + expected.message());
}

} // namespace
} // namespace kavro::ai
