#pragma once

// What the AI service tests share: a runtime root, a key folder and a manual clock of the test's
// own, a recorder of the files handed to the asset library, and small valid projects.

#include "ai/records/ai_project.hpp"
#include "ai/records/provider_profile.hpp"
#include "ai/studio/service_environment.hpp"
#include "core/clock.hpp"
#include "core/uuid.hpp"
#include "tests/device/local_devices_support.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/waiting.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kavro::ai::testing {

// 2026-12-15T08:00:00Z
inline constexpr WallTime kFixtureStart{std::chrono::seconds(1'797'321'600)};

class ImportRecorder {
public:
  void record(const std::filesystem::path& file, const std::string& project_id) {
    std::lock_guard lock(mutex_);
    files_.push_back(file.string() + " @" + project_id);
  }
  std::vector<std::string> files() const {
    std::lock_guard lock(mutex_);
    return files_;
  }

private:
  mutable std::mutex mutex_;
  std::vector<std::string> files_;
};

class AiServiceFixture : public ::testing::Test {
protected:
  AiServiceFixture() {
    EXPECT_TRUE(root_slot.set(temp / "root"));
    environment.root_slot = &root_slot;
    environment.clock = &clock;
    environment.protect.user_key_folder = temp / "keys/user";
    environment.protect.machine_key_folder = temp / "keys/machine";
    environment.import_media = [recorder = imports](const std::filesystem::path& file,
                                                    const std::string& project_id) {
      recorder->record(file, project_id);
    };
    // FFmpeg's inspection runs are slow on a busy machine.
    environment.media_runtime.run_limit = kavro::testing::kGenerousLimit;
  }

  std::filesystem::path root() const { return temp / "root"; }
  std::filesystem::path projects() const { return root() / "KavroProjects"; }
  std::filesystem::path folder_of(const std::string& id) const { return projects() / id; }
  std::filesystem::path document_of(const std::string& id) const {
    return folder_of(id) / "project.json";
  }

  // A project of two image scenes of a second whose images exist in its assets: ready to render.
  AiProject render_ready_project() const {
    AiProject ready =
        project({scene(Uuid::new_v4().to_string(), 0, 1), scene(Uuid::new_v4().to_string(), 1, 1)});
    for (AiScene& each : ready.scenes) {
      const std::filesystem::path image =
          folder_of(ready.id) / "assets/images" / (each.id + ".png");
      write_file_with_folders(image, "png");
      each.image_path = image.string();
    }
    return ready;
  }

public:
  // Writes a file, creating its missing folders first.
  static void write_file_with_folders(const std::filesystem::path& file, std::string_view bytes) {
    std::filesystem::create_directories(file.parent_path());
    kavro::testing::write_file(file, bytes);
  }

  static AiScene scene(std::string id, std::uint32_t order, std::uint32_t seconds,
                       std::string subtitle = "") {
    AiScene made;
    made.id = std::move(id);
    made.order = order;
    made.duration_seconds = seconds;
    made.visual = "visual of " + made.id;
    made.narration = "narration of " + made.id;
    made.subtitle = std::move(subtitle);
    return made;
  }

  static AiProject project(std::vector<AiScene> scenes = {}) {
    AiProject made;
    made.id = Uuid::new_v4().to_string();
    made.title = "作品";
    made.created_at = "2026-12-01T00:00:00+00:00";
    made.updated_at = "2026-12-01T00:00:00+00:00";
    made.scenes = std::move(scenes);
    return made;
  }

  // A valid text connection to a public HTTPS endpoint, without a key.
  static ProviderProfile text_profile(std::string name = "Text") {
    ProviderProfile made;
    made.id = Uuid::new_v4().to_string();
    made.name = std::move(name);
    made.protocol = "openai-compatible";
    made.base_url = "https://api.example.com/v1";
    made.text_model = "text-model";
    made.capabilities = {"text"};
    return made;
  }

  static ModelBinding binding(std::string capability, std::string model = "m") {
    ModelBinding made;
    made.id = Uuid::new_v4().to_string();
    made.name = "binding " + capability;
    made.model = std::move(model);
    made.capability = std::move(capability);
    made.protocol = "openai-compatible";
    return made;
  }

protected:
  kavro::testing::TempFolder temp;
  shell::RuntimeRootSlot root_slot;
  ManualClock clock{kFixtureStart};
  std::shared_ptr<ImportRecorder> imports = std::make_shared<ImportRecorder>();
  AiServiceEnvironment environment{device::testing::test_local_devices()};
};

} // namespace kavro::ai::testing
