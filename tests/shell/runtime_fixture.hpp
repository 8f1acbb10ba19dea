#pragma once

// A start-up driven entirely from a temporary folder: a development checkout with an executable
// inside it, an installed executable outside it, a user data folder, a map in place of the
// process environment and a root slot of the test's own.

#include "shell/environment.hpp"
#include "shell/runtime_root.hpp"
#include "tests/support/temp_folder.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kavro::shell::testing {

class MapEnvironment final : public Environment {
public:
  std::optional<std::string> get(std::string_view name) const override {
    const auto found = values.find(std::string(name));
    if (found == values.end())
      return std::nullopt;
    return found->second;
  }
  void set(std::string_view name, std::string_view value) override {
    values[std::string(name)] = std::string(value);
  }
  void remove(std::string_view name) override { values.erase(std::string(name)); }

  std::map<std::string, std::string> values;
};

// The members are public: tables of cases arrange their situation through them.
class RuntimeFixture : public ::testing::Test {
public:
  void SetUp() override {
    namespace stdfs = std::filesystem;
    checkout = temp / "checkout";
    dev_executable = checkout / "build/bin/kavro";
    installed_executable = temp / "opt/kavro/kavro";
    data_home = temp / "data";
    for (const auto& executable : {dev_executable, installed_executable}) {
      stdfs::create_directories(executable.parent_path());
      kavro::testing::write_file(executable, "elf");
    }
    stdfs::create_directories(data_home);
    environment.values = {{"XDG_DATA_HOME", data_home.string()},
                          {"HOME", (temp / "home").string()}};
  }

  // Puts an adb file at vendor/platform-tools/adb below `folder`.
  static std::filesystem::path place_adb(const std::filesystem::path& folder) {
    const auto adb = folder / "vendor/platform-tools/adb";
    std::filesystem::create_directories(adb.parent_path());
    kavro::testing::write_file(adb, "adb");
    return adb;
  }

  // Inputs for an executable; the endpoint initialiser records its arguments and succeeds.
  RuntimeInputs inputs_for(const std::filesystem::path& executable) {
    RuntimeInputs inputs;
    inputs.executable_path = executable;
    inputs.development_checkout = checkout;
    inputs.environment = &environment;
    inputs.profile = &profile;
    inputs.profile_text = profile_text;
    inputs.initialize_adb_endpoint = [this](const std::filesystem::path& root,
                                            const std::filesystem::path& adb) -> Status {
      endpoint_calls.emplace_back(root, adb);
      return {};
    };
    inputs.diagnostics = &diagnostics;
    inputs.pid = 4242;
    inputs.root_slot = &slot;
    return inputs;
  }

  std::filesystem::path dev_root() const {
    return std::filesystem::canonical(checkout) / ".dev/runtime/Kavro";
  }
  std::filesystem::path installed_root() const { return data_home / "Kavro"; }

  kavro::testing::TempFolder temp;
  std::filesystem::path checkout;
  std::filesystem::path dev_executable;
  std::filesystem::path installed_executable;
  std::filesystem::path data_home;
  MapEnvironment environment;
  Profile profile = expected_runtime_identity();
  std::string profile_text = runtime_profile_text(expected_runtime_identity());
  std::ostringstream diagnostics;
  RuntimeRootSlot slot;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> endpoint_calls;
};

} // namespace kavro::shell::testing
