// Sending a project's render into a simulated phone's album, through the real adb.
#include "ai/render/render_send.hpp"
#include "ai/studio/project_store.hpp"
#include "ai/studio/service_environment.hpp"
#include "device/album_push.hpp"
#include "tests/device/simulator/phone_fixture.hpp"
#include "tests/support/temp_folder.hpp"

#include <functional>
#include <gmock/gmock.h>
#include <optional>
#include <string>

namespace kavro::ai {
namespace {

namespace stdfs = std::filesystem;
using device::testing::error_of;
using kavro::testing::write_file;

constexpr const char* kProjectId = "3f2b8c1d-9e4a-4b7c-a6d5-1e0f2a3b4c5d";

class AiRenderSend : public device::testing::PhoneSimulator {
protected:
  void SetUp() override {
    PhoneSimulator::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    // The simulator sets the process's runtime root to its own folder.
    environment.root_slot = &shell::runtime_root_slot();
    renders = root / "KavroProjects" / kProjectId / "renders";
    stdfs::create_directories(renders);
  }

  Result<std::string> send(const std::string& project_id, const std::string& device_id) {
    return run(send_render_to_device(project_id, device_id, environment, limits));
  }

  // The phones the fixture maps are the ones a render may be sent to.
  AiServiceEnvironment environment{devices};
  stdfs::path renders;
};

TEST_F(AiRenderSend, the_render_lands_in_the_album_under_the_fixed_name) {
  auto phone = add_phone("dev");
  ASSERT_NE(phone, nullptr);
  // No project document is needed, only the render.
  write_file(renders / "final.mp4", "rendered mp4 bytes");
  auto sent = send(kProjectId, "dev");
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_THAT(*sent, ::testing::StartsWith("/sdcard/DCIM/Corvantis/"));
  EXPECT_THAT(*sent, ::testing::EndsWith("_Kavro-Creation.mp4"));
  const auto stored = phone->files().read(*sent);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, "rendered mp4 bytes");
  // An unknown device passes every check of the render and answers the album upload's text.
  EXPECT_THAT(error_of(send(kProjectId, "nope")),
              ::testing::AnyOf(std::string("该设备不是本机当前连接的USB手机"),
                               std::string("USB 设备标识无效")));
}

// The render is opened once and checked as opened: whatever is put at its path after the checks
// (here while the phone makes its album folder) is not what the phone gets.
TEST_F(AiRenderSend, a_render_replaced_after_its_checks_is_not_what_the_phone_gets) {
  auto phone = add_phone("dev");
  ASSERT_NE(phone, nullptr);
  write_file(temp / "elsewhere.mp4", "a file outside the project");
  const stdfs::path render = renders / "final.mp4";
  struct Replacement {
    const char* name;
    std::function<void(const stdfs::path& in_place)> make;
  };
  const Replacement replacements[] = {
      {"a link to a file elsewhere",
       [outside = temp / "elsewhere.mp4"](const stdfs::path& in_place) {
         stdfs::create_symlink(outside, in_place);
       }},
      {"another file", [](const stdfs::path& in_place) { write_file(in_place, "not checked"); }},
  };
  for (const Replacement& replacement : replacements) {
    SCOPED_TRACE(replacement.name);
    write_file(render, "the checked render");
    phone->add_command("mkdir", [make = replacement.make, render](phonesim::CommandIo& io) {
      const stdfs::path in_place = render.parent_path() / "final.mp4.new";
      make(in_place);
      stdfs::rename(in_place, render);
      for (std::size_t i = 1; i < io.args().size(); ++i) {
        if (io.args()[i] != "-p")
          static_cast<void>(io.device().files().make_dirs(io.args()[i]));
      }
      return 0;
    });
    auto sent = send(kProjectId, "dev");
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ(phone->files().read(*sent), std::optional<std::string>("the checked render"));
    stdfs::remove(render);
  }
}

TEST_F(AiRenderSend, the_render_must_be_this_projects_file_within_the_phone_limit) {
  EXPECT_EQ(error_of(send("not-a-uuid", "dev")), kInvalidProjectId);
  EXPECT_EQ(error_of(send("4f2b8c1d-9e4a-4b7c-a6d5-1e0f2a3b4c5d", "dev")),
            kRenderFolderUnavailable);
  EXPECT_EQ(error_of(send(kProjectId, "dev")), kRenderNotMade);

  // A final.mp4 that leads out of the render folder.
  write_file(temp / "elsewhere.mp4", "outside");
  stdfs::create_symlink(temp / "elsewhere.mp4", renders / "final.mp4");
  EXPECT_EQ(error_of(send(kProjectId, "dev")), kRenderOutsideFolder);
  stdfs::remove(renders / "final.mp4");

  write_file(renders / "final.mp4", "");
  EXPECT_EQ(error_of(send(kProjectId, "dev")), kRenderSizeRefused);
  stdfs::resize_file(renders / "final.mp4", device::kMaxCameraAlbumBytes + 1);
  EXPECT_EQ(error_of(send(kProjectId, "dev")), kRenderSizeRefused);
  // Exactly the limit is read whole and handed on: the unknown device is what refuses it.
  stdfs::resize_file(renders / "final.mp4", device::kMaxCameraAlbumBytes);
  EXPECT_THAT(error_of(send(kProjectId, "nope")),
              ::testing::AnyOf(std::string("该设备不是本机当前连接的USB手机"),
                               std::string("USB 设备标识无效")));
}

} // namespace
} // namespace kavro::ai
