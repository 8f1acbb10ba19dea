// The APK install on a simulated phone through the real adb's streamed install.
#include "core/crypto.hpp"
#include "tests/toolbox/simulator/toolbox_fixture.hpp"
#include "toolbox/detail/apk_install.hpp"

namespace kavro::toolbox {
namespace {

using testing::error_of;
using testing::ToolboxSimulator;

// An "APK" whose first line names what the simulated package manager installs.
std::string apk(std::string_view first_line) {
  return std::string(first_line) + "\n" + std::string(4096, 'z');
}

TEST_F(ToolboxSimulator, installs_new_and_updated_apps_and_checks_the_launcher) {
  auto phone = add_phone("dev");
  ASSERT_NE(phone, nullptr);
  kavro::testing::write_file(temp / "build-42.apk",
                             apk("package:com.kavro.fresh launcher:com.kavro.fresh/.Main"));
  std::filesystem::create_symlink(temp / "build-42.apk", temp / "latest.apk");

  auto installed =
      run(install_apk_to_device(devices, "dev", (temp / "latest.apk").string(), limits));
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(*installed, "build-42.apk 已安装到Android用户 0");
  EXPECT_TRUE(phone->config().packages.contains("com.kavro.fresh"));

  // A reinstall gets a new path: the same package is recognised as updated.
  EXPECT_EQ(*run(install_apk_to_device(devices, "dev", (temp / "build-42.apk").string(), limits)),
            "build-42.apk 已安装到Android用户 0");

  // A reinstall that keeps the path cannot be told from nothing happening.
  phone->edit_config([](phonesim::DeviceConfig& config) { config.install_keeps_path = true; });
  EXPECT_EQ(error_of(run(
                install_apk_to_device(devices, "dev", (temp / "build-42.apk").string(), limits))),
            kApkNothingChanged);

  kavro::testing::write_file(temp / "service.apk", apk("package:com.kavro.service"));
  EXPECT_EQ(
      error_of(run(install_apk_to_device(devices, "dev", (temp / "service.apk").string(), limits))),
      kApkNoLauncher);
  EXPECT_TRUE(phone->config().packages.contains("com.kavro.service"));

  kavro::testing::write_file(temp / "broken.apk", apk("not an apk"));
  EXPECT_EQ(
      error_of(run(install_apk_to_device(devices, "dev", (temp / "broken.apk").string(), limits))),
      kApkInstallFailed);
}

TEST_F(ToolboxSimulator, install_reports_the_user_the_state_and_a_changing_list) {
  phonesim::DeviceConfig config;
  config.current_user = 10;
  auto phone = add_phone("dev", config);
  ASSERT_NE(phone, nullptr);
  const std::string a_apk = apk("package:com.kavro.a launcher:com.kavro.a/.M");
  kavro::testing::write_file(temp / "a.apk", a_apk);
  EXPECT_EQ(*run(install_apk_to_device(devices, "dev", (temp / "a.apk").string(), limits)),
            "a.apk 已安装到Android用户 10");
  // The whole file went to the package manager, for the current user only.
  const auto installs = phone->record().installs;
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].user, 10u);
  EXPECT_EQ(installs[0].size, a_apk.size());
  EXPECT_EQ(installs[0].sha256, crypto::sha256_hex(a_apk));
  EXPECT_EQ(phone->config().packages.at("com.kavro.a").users, std::set<std::uint32_t>{10});

  // An app user 0 already has, at a path the install keeps, is still new to user 10.
  phone->edit_config([](phonesim::DeviceConfig& c) {
    c.install_keeps_path = true;
    c.packages["com.kavro.owner"] = {"/data/app/o/base.apk", "com.kavro.owner/.Main", {0}};
  });
  kavro::testing::write_file(temp / "owner.apk",
                             apk("package:com.kavro.owner launcher:com.kavro.owner/.Main"));
  EXPECT_EQ(*run(install_apk_to_device(devices, "dev", (temp / "owner.apk").string(), limits)),
            "owner.apk 已安装到Android用户 10");
  EXPECT_EQ(phone->config().packages.at("com.kavro.owner").users, (std::set<std::uint32_t>{0, 10}));
  phone->edit_config([](phonesim::DeviceConfig& c) { c.install_keeps_path = false; });

  // Another package appearing between the two listings makes the result ambiguous.
  phone->add_command("pm", [count = std::make_shared<int>(0)](phonesim::CommandIo& io) {
    io.out("package:/a/base.apk=com.kavro.a\n");
    if ((*count)++ > 0)
      io.out("package:/b/base.apk=com.kavro.b\npackage:/c/base.apk=com.kavro.c\n");
    return 0;
  });
  EXPECT_EQ(error_of(run(install_apk_to_device(devices, "dev", (temp / "a.apk").string(), limits))),
            kApkManyChanged);

  phone->set_shell_fault("am get-current-user", phonesim::Fault{.exit_code = 1});
  EXPECT_EQ(error_of(run(install_apk_to_device(devices, "dev", (temp / "a.apk").string(), limits))),
            kApkNoUser);
}

} // namespace
} // namespace kavro::toolbox
