// A part file that holds more than its bodies brought (another writer's bytes landed in it) is
// never placed or merged: the direct way and both kinds of merge input fail with the
// incomplete-body text and leave no destination.
#include "core/fs/write_in_place.hpp"
#include "tests/download/net/download_net_fixture.hpp"

#include <atomic>
#include <gtest/gtest.h>

namespace kavro::download {
namespace {

namespace stdfs = std::filesystem;
using testing::MediaOrigin;

class DownloadStrayWrite : public testing::DownloadNetFixture {
protected:
  void SetUp() override {
    DownloadNetFixture::SetUp();
    if (IsSkipped())
      return;
    clip = make_origin_clip();
    auto stray = std::make_shared<RunnerSettings>(*settings);
    // The first piece lands with one byte more than was handed over, as when a piece of
    // another writer lands in the same file.
    stray->stream.writing.write = [this](int fd, std::string_view piece) -> Status {
      if (auto written = fs::write_all(fd, piece); !written)
        return written;
      if (strays.fetch_add(1) == 0)
        return fs::write_all(fd, "x");
      return {};
    };
    settings = stray;
  }

  std::string clip;
  std::atomic<int> strays{0};
};

TEST_F(DownloadStrayWrite, a_part_file_holding_more_than_came_is_never_placed) {
  const MediaOrigin origin(temp.path(), root(), json::Value::array());
  const std::string url = origin.base() + "/clip.mp4";
  struct Case {
    std::string name;
    void (*shape)(Job& job, const std::string& url);
  };
  const Case cases[] = {
      {"direct.mp4", [](Job&, const std::string&) {}},
      {"fragments.mp4",
       [](Job& job, const std::string& media) {
         job.source = testing::selection_of(media, "360p");
         job.source->fragments = {Fragment{media, std::nullopt}};
       }},
      {"plain-input.mp4",
       [](Job& job, const std::string& media) {
         job.source = testing::selection_of(media, "360p");
       }},
  };
  for (const Case& c : cases) {
    strays = 0;
    Job job = new_job(url, c.name);
    c.shape(job, url);
    const Job done = run(job, add_job(job));
    EXPECT_EQ(strays.load(), 1) << c.name;
    EXPECT_EQ(done.state, job_state::kFailed) << c.name;
    EXPECT_EQ(done.error, std::string(kIncompleteBody)) << c.name;
    EXPECT_FALSE(stdfs::exists(job.path)) << c.name;
  }
}

} // namespace
} // namespace kavro::download
