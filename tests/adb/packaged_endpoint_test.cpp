/*
 * Checks how a packaged adb endpoint is set once into a slot and then read back. The first group
 * of tests calls initialize_packaged_adb_endpoint on a slot owned by the fixture, covering refused
 * paths, repeated calls and racing threads. One test uses the slot of the process-wide private adb
 * instead, because shell::adb_endpoint_root reads that one. The last group runs
 * shell::initialize_runtime with its endpoint hook pointed at a fixture slot, so start-up is
 * exercised without setting the process endpoint.
 */
#include "adb/packaged_endpoint.hpp"
#include "shell/adb_endpoint_root.hpp"
#include "tests/shell/runtime_fixture.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/test_private_adb.hpp"

#include <gtest/gtest.h>
#include <latch>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace kavro::adb {
namespace {

using kavro::testing::test_private_adb;

namespace stdfs = std::filesystem;
using kavro::testing::TempFolder;
using kavro::testing::write_file;

class PackagedEndpoint : public ::testing::Test {
protected:
  // Leaves a regular file at adb but does not create root, so tests can tell whether
  // initialisation made that folder.
  void SetUp() override {
    stdfs::create_directories(adb.parent_path());
    write_file(adb, "adb");
  }

  // Must stay the first member: root and adb are built from it, and members are initialised in
  // declaration order.
  TempFolder temp;
  stdfs::path root = temp / "runtime/adb";
  stdfs::path adb = temp / "vendor/platform-tools/adb";
  PackagedAdbEndpointSlot slot;
};

TEST_F(PackagedEndpoint, stores_the_loopback_endpoint_and_creates_its_folders) {
  ASSERT_TRUE(initialize_packaged_adb_endpoint(root, adb, slot));
  const PackagedAdbEndpoint* endpoint = slot.get();
  ASSERT_NE(endpoint, nullptr);
  EXPECT_EQ(endpoint->root, root);
  EXPECT_EQ(endpoint->adb_path, adb);
  EXPECT_EQ(endpoint->address.to_string(), "127.0.0.1");
  EXPECT_EQ(endpoint->port, 5038);
  for (const char* folder : {"logs", "temp", "profile/.android"}) {
    EXPECT_TRUE(stdfs::is_directory(root / folder)) << folder;
  }
}

TEST_F(PackagedEndpoint, refuses_paths_that_are_not_an_absolute_root_and_an_existing_file) {
  stdfs::create_directories(temp / "folder-adb");
  // One fault per row: a relative root, a relative adb, an adb that does not exist, and an adb
  // that is a folder.
  const std::pair<stdfs::path, stdfs::path> cases[] = {
      {"runtime/adb", adb},
      {root, "vendor/platform-tools/adb"},
      {root, temp / "missing/adb"},
      {root, temp / "folder-adb"},
  };
  for (const auto& [candidate_root, candidate_adb] : cases) {
    SCOPED_TRACE(candidate_root.string() + " " + candidate_adb.string());
    const Status initialized =
        initialize_packaged_adb_endpoint(candidate_root, candidate_adb, slot);
    ASSERT_FALSE(initialized);
    EXPECT_EQ(initialized.error().message, kRuntimeUnavailable);
  }
  // One slot serves all four attempts, so this shows that no refusal stored anything. Three rows
  // pass the valid root, so its absence shows that the adb path is checked before folders are
  // made.
  EXPECT_EQ(slot.get(), nullptr);
  EXPECT_FALSE(stdfs::exists(root));
}

TEST_F(PackagedEndpoint, passes_on_the_system_text_when_a_folder_cannot_be_made) {
  stdfs::create_directories(root);
  // A regular file where the logs folder belongs makes creating that folder fail.
  write_file(root / "logs", "a file");
  const Status initialized = initialize_packaged_adb_endpoint(root, adb, slot);
  ASSERT_FALSE(initialized);
  std::error_code expected;
  // Repeats the failing call to get the platform's own wording, which would differ between systems
  // if it were written out here.
  stdfs::create_directories(root / "logs", expected);
  EXPECT_EQ(initialized.error().message, expected.message());
  EXPECT_EQ(slot.get(), nullptr);
}

TEST_F(PackagedEndpoint, accepts_the_same_paths_again_but_no_other_ones) {
  ASSERT_TRUE(initialize_packaged_adb_endpoint(root, adb, slot));
  // Path equality compares element by element, so the "." and the trailing slash make this unequal
  // to root as written. It is accepted only if the paths are normalised before they are compared.
  const stdfs::path same_root = temp.path().string() + "/runtime/./adb/";
  const stdfs::path same_adb = temp.path().string() + "//vendor/platform-tools/./adb";
  EXPECT_TRUE(initialize_packaged_adb_endpoint(same_root, same_adb, slot));

  write_file(temp / "other-adb", "adb");
  // Each pair changes one path and keeps the other. The other adb exists, so the refusal comes
  // from the change and not from a missing file.
  for (const auto& [other_root, other_adb] :
       {std::pair(temp / "elsewhere/adb", adb), std::pair(root, temp / "other-adb")}) {
    const Status changed = initialize_packaged_adb_endpoint(other_root, other_adb, slot);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message, kEndpointCannotChange);
  }
  EXPECT_EQ(slot.get()->root, root);
}

TEST_F(PackagedEndpoint, concurrent_initialisations_have_exactly_one_winner) {
  constexpr int kThreads = 12;
  // Holds every thread until all twelve have arrived, so that the calls overlap as much as
  // possible.
  std::latch start(kThreads);
  // Sized up front so that each thread writes its own element; no lock is needed, and the joins
  // come before the reads.
  std::vector<Status> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing i while the threads run.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] =
          initialize_packaged_adb_endpoint(temp / ("root-" + std::to_string(i)), adb, slot);
    });
  }
  for (auto& thread : threads)
    thread.join();
  int winners = 0;
  for (int i = 0; i < kThreads; ++i) {
    if (results[i]) {
      ++winners;
      EXPECT_EQ(slot.get()->root, temp / ("root-" + std::to_string(i)));
    } else {
      // A loser may meet the race itself, or arrive once the slot is filled and be refused for
      // bringing another root.
      EXPECT_TRUE(results[i].error().message == kInitializationRaced ||
                  results[i].error().message == kEndpointCannotChange)
          << results[i].error().message;
    }
  }
  EXPECT_EQ(winners, 1);
}

// The only test that touches this process's endpoint.
TEST_F(PackagedEndpoint, process_endpoint_is_absent_until_initialised_and_known_to_the_shell) {
  // Has to come before the initialisation below: a filled slot refuses other paths, so the
  // uninitialised state could not be seen afterwards.
  const auto before = packaged_adb_endpoint(test_private_adb());
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message, kEndpointUninitialized);
  EXPECT_EQ(shell::adb_endpoint_root(), std::nullopt);

  ASSERT_TRUE(initialize_packaged_adb_endpoint(root, adb, test_private_adb()));
  const auto after = packaged_adb_endpoint(test_private_adb());
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)->adb_path, adb);
  EXPECT_EQ(shell::adb_endpoint_root(), root);
}

class StartUpWithEndpoint : public shell::testing::RuntimeFixture {
protected:
  shell::RuntimeInputs inputs_with_endpoint() {
    shell::RuntimeInputs inputs = inputs_for(dev_executable);
    // Sends the endpoint into this fixture's slot. The lambda holds this, so the inputs must not
    // outlive the fixture.
    inputs.initialize_adb_endpoint = [this](const stdfs::path& root, const stdfs::path& adb) {
      return initialize_packaged_adb_endpoint(root, adb, endpoint);
    };
    return inputs;
  }

  PackagedAdbEndpointSlot endpoint;
};

TEST_F(StartUpWithEndpoint, development_start_takes_the_checkout_adb_when_none_is_beside) {
  const stdfs::path adb = place_adb(checkout);
  ASSERT_TRUE(shell::initialize_runtime(inputs_with_endpoint()));
  ASSERT_NE(endpoint.get(), nullptr);
  EXPECT_EQ(endpoint.get()->root, dev_root() / "adb");
  // The stored path starts from the canonical checkout, so it can differ from the path place_adb
  // returned if the temporary folder lies behind a symbolic link.
  EXPECT_EQ(endpoint.get()->adb_path, stdfs::canonical(checkout) / "vendor/platform-tools/adb");
  EXPECT_TRUE(stdfs::is_directory(dev_root() / "adb/profile/.android"));
  EXPECT_TRUE(stdfs::exists(adb));
}

TEST_F(StartUpWithEndpoint, development_start_without_any_adb_fails_with_the_endpoint_text) {
  // No place_adb call comes first, so start-up has no adb to find and passes on the endpoint's own
  // error text.
  const Status started = shell::initialize_runtime(inputs_with_endpoint());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, kRuntimeUnavailable);
  EXPECT_EQ(endpoint.get(), nullptr);
}

} // namespace
} // namespace kavro::adb
