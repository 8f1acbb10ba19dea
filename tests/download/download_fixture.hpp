#pragma once

// A download service over a temporary runtime root and save folder of the test's own.

#include "download/download_service.hpp"
#include "download/net/url_check.hpp"
#include "download/state/download_state.hpp"
#include "download/state/part_files.hpp"
#include "tests/core/async/support.hpp"
#include "tests/support/temp_folder.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace kavro::download::testing {

using kavro::testing::read_file;
using kavro::testing::write_file;

class DownloadStateFixture : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(root_slot.set(temp / "root"));
    std::filesystem::create_directories(save_folder());
  }

  std::filesystem::path state_folder() const { return temp / "root" / "video-download"; }
  std::filesystem::path state_file() const { return state_folder() / "state.json"; }
  std::filesystem::path save_folder() const { return temp / "videos"; }
  void write_state(std::string_view text) {
    std::filesystem::create_directories(state_folder());
    write_file(state_file(), text);
  }

  DownloadStateFile file() const { return DownloadStateFile{&root_slot, &policy}; }
  // The service's settings: the folders above, the state file written on the test's runtime.
  DownloadServiceSettings service_settings() {
    DownloadServiceSettings settings;
    settings.file = file();
    settings.pool = runtime.blocking_executor();
    return settings;
  }

  // A change made as a caller that must know its save makes it: the answer comes once the
  // changed state is on disk, or with the save's error.
  template <class Change> auto saved(Change change) {
    return async::testing::block_on(runtime, store.update(change));
  }

  kavro::testing::TempFolder temp;
  shell::RuntimeRootSlot root_slot;
  shell::PathPolicySettings policy;
  // Ends, with its blocking pool, before the folders do: no write is left to recreate them.
  async::Runtime runtime;
  // The test's own service: a test that registers the commands gives it its URL policy, and
  // its runner and resolver when it brings its own, before it does.
  DownloadService service{service_settings()};
  DownloadStateStore& store = service.store;
};

inline constexpr std::string_view kStandInRefusedAddress = "不能访问本机或内网地址";
inline constexpr std::string_view kStandInRefusedScheme = "链接协议或凭据不受支持";

// Stands in for the download URL policy: web schemes only, and no address of the 10/8 block.
inline const DownloadUrlCheck stand_in_url_policy = [](std::string_view link) -> Result<url::Url> {
  auto parsed = url::Url::parse(link);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https"))
    return fail(kStandInRefusedScheme);
  if (parsed->host().starts_with("10."))
    return fail(kStandInRefusedAddress);
  return parsed;
};

inline Selection selection_of(std::string url, std::string quality) {
  Selection selection;
  selection.url = std::move(url);
  selection.quality = std::move(quality);
  return selection;
}

// A job of `state` whose destination lies in `folder`.
inline Job job_in(const std::filesystem::path& folder, std::string id, std::string state) {
  Job job;
  job.id = std::move(id);
  job.url = "https://media.example/v.mp4";
  job.title = "v";
  job.platform = "web";
  job.state = std::move(state);
  job.path = (folder / "v.mp4").string();
  job.createdAt = "2026-12-15T10:00:00+00:00";
  return job;
}

} // namespace kavro::download::testing
