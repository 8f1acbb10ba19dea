/*
 * Checks how the isolation gate treats invocations when its endpoint check reports absence, and
 * that it steps aside when the check reports presence. Three hand-kept tables give the expected
 * outcome for each command name: passed on, answered with fixed JSON, or refused with one fixed
 * sentence. The main test sends the whole command table through the gate and compares the results
 * with them, so a new command fails it until it is listed here. Results are read from two places:
 * the returned variant, and a reply log that shows whether the gate replied itself.
 */
#include "shell/commands/command_table.hpp"
#include "shell/commands/detail/isolation_gate.hpp"
#include "tests/shell/commands/command_harness.hpp"

#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <variant>

namespace kavro::shell {
namespace {

using testing::error_text;
using testing::invocation;
using testing::ReplyLog;

const EndpointCheck kPresent = [] { return true; };
const EndpointCheck kAbsent = [] { return false; };

// Names the gate must hand on without replying. Close relatives fall on different sides, so
// matching has to use the whole name: `asset_transfers` and `asset_transfer_cancel` are here while
// `asset_transfer` is refused, and `publish_campaign` is here while `publish_campaign_delete` is
// refused.
const std::set<std::string_view> kPassWhileIsolated = {"ai_chat",
                                                       "ai_cancel_job",
                                                       "ai_capabilities",
                                                       "ai_delete_project",
                                                       "ai_delete_provider",
                                                       "ai_discover_models",
                                                       "ai_eligible_devices",
                                                       "ai_export_video",
                                                       "ai_generate_image",
                                                       "ai_generate_speech",
                                                       "ai_generate_video",
                                                       "ai_import_music",
                                                       "ai_list_projects",
                                                       "ai_list_providers",
                                                       "ai_read_scene_image",
                                                       "ai_render_project",
                                                       "ai_restore_asset_revision",
                                                       "ai_save_project",
                                                       "ai_save_provider",
                                                       "ai_save_service_preferences",
                                                       "ai_service_preferences",
                                                       "ai_test_media_provider",
                                                       "ai_test_video_provider",
                                                       "asset_get",
                                                       "asset_file",
                                                       "asset_query",
                                                       "asset_import",
                                                       "asset_update",
                                                       "asset_delete",
                                                       "asset_transfers",
                                                       "asset_pick_files",
                                                       "asset_group_cache",
                                                       "asset_collections",
                                                       "asset_transfer_cancel",
                                                       "publish_save",
                                                       "publish_tasks",
                                                       "publish_campaign",
                                                       "publish_preflight",
                                                       "video_download_open",
                                                       "video_download_start",
                                                       "video_download_clear",
                                                       "video_download_resolve",
                                                       "video_download_control",
                                                       "video_download_snapshot",
                                                       "video_download_settings",
                                                       "video_download_name_exists",
                                                       "video_download_cancel_resolve",
                                                       "copy_check_ai",
                                                       "copy_check_load",
                                                       "copy_check_save",
                                                       "copy_check_export",
                                                       "save_login_session",
                                                       "load_login_session",
                                                       "clear_login_session",
                                                       "machine_fingerprint",
                                                       "kavro_relay_config",
                                                       "app_version",
                                                       "exit_application",
                                                       "open_kavro_external",
                                                       "local_tools_pick_folder",
                                                       "append_shared_diagnostic",
                                                       "development_verification",
                                                       "development_client_ready",
                                                       "development_network_record"};

// Names that get a success reply instead of a refusal, with the JSON expected. It is compared as
// plain text, not as parsed JSON, so a change of key order or spacing in the gate's answer fails
// the test.
const std::map<std::string_view, std::string_view> kAnsweredWhileIsolated = {
    {"local_host_status", R"({"configured":false,"devices":[],"scan_error":null})"},
    {"local_usb_status_fast", R"({"configured":false,"devices":[],"scan_error":null})"},
    {"local_device_connected", "false"},
    {"local_host_server_matches", "false"},
    {"local_connected_device_ids", "[]"},
};

// Moving a command between passing and refusing means editing both sets and the counts asserted in
// the first test. With 64, 5 and 37 entries the three tables account for 106 commands.
const std::set<std::string_view> kRefusedWhileIsolated = {"adb_key_location",
                                                          "ai_detect_protocol",
                                                          "ai_select_upload_files",
                                                          "ai_send_render_to_device",
                                                          "asset_transfer",
                                                          "claim_local_devices",
                                                          "configure_usb_host",
                                                          "convert_local_usb_to_wireless",
                                                          "disconnect_local_capture",
                                                          "import_adb_key",
                                                          "install_apk_to_device",
                                                          "launch_local_device_app",
                                                          "list_local_device_apps",
                                                          "list_local_device_files",
                                                          "local_control_event",
                                                          "local_device_adb_status",
                                                          "local_device_power_action",
                                                          "local_h264_stream",
                                                          "local_pointer_event",
                                                          "local_preview_offer",
                                                          "manage_local_device_app",
                                                          "pick_apk_file",
                                                          "pick_tool_folder",
                                                          "publish_campaign_delete",
                                                          "publish_campaign_update",
                                                          "query_local_current_activity",
                                                          "query_local_device_file_info",
                                                          "query_local_device_info",
                                                          "read_local_device_image",
                                                          "reset_reconnected_local_capture",
                                                          "restart_local_adb_server",
                                                          "run_local_adb_command",
                                                          "save_tool_file",
                                                          "save_tool_file_to_directory",
                                                          "set_active_local_clipboard",
                                                          "upload_media_to_device",
                                                          "write_system_clipboard_text"};

// Sorts the commands by what the gate does with them. For example, `app_version` comes back as an
// Invocation and lands in `passed`, `local_device_connected` gets a success reply and lands in
// `answered` with `false`, and `pick_tool_folder` gets an error reply and lands in `refused`. The
// comparison works both ways: an unlisted command fails, and so does a listed name that the
// command table no longer has.
TEST(IsolationGate, splits_the_table_into_64_passing_5_answered_and_37_refused_while_isolated) {
  // A set or map silently drops a repeated key, so a name entered twice would go unseen without
  // these size checks.
  ASSERT_EQ(kPassWhileIsolated.size(), 64u);
  ASSERT_EQ(kAnsweredWhileIsolated.size(), 5u);
  ASSERT_EQ(kRefusedWhileIsolated.size(), 37u);
  // These hold views of the command names, not copies, so the table's text has to stay alive until
  // the comparisons after the loop.
  std::set<std::string_view> passed;
  std::set<std::string_view> refused;
  std::map<std::string_view, std::string> answered;
  for (const CommandSpec& command : command_table()) {
    ReplyLog replies;
    GateOutcome outcome =
        isolation_gate(invocation(std::string(command.name), "{}", replies), kAbsent);
    if (std::holds_alternative<Invocation>(outcome)) {
      // A passed invocation still has to be answered by whoever receives it, so a reply from the
      // gate as well would make two.
      EXPECT_EQ(replies.size(), 0u) << command.name;
      passed.insert(command.name);
      continue;
    }
    const Reply reply = replies.only();
    if (reply.ok) {
      answered[command.name] = reply.json;
    } else {
      // The name is recorded even if the text differs, so a wrong sentence does not also show up
      // as a missing name below.
      EXPECT_EQ(error_text(reply), kIsolationRefusal) << command.name;
      refused.insert(command.name);
    }
  }
  EXPECT_EQ(passed, kPassWhileIsolated);
  EXPECT_EQ(refused, kRefusedWhileIsolated);
  // The size is compared before the loop because `answered[name]` inserts an empty string for an
  // absent name. Equal sizes, with each expected name holding its expected text, leave no room for
  // an extra answered command.
  EXPECT_EQ(answered.size(), kAnsweredWhileIsolated.size());
  for (const auto& [name, json] : kAnsweredWhileIsolated)
    EXPECT_EQ(answered[name], json) << name;
}

// The size counts bytes, not characters: in UTF-8 the sentence has 42 characters of three bytes
// and 12 ASCII ones, so 42 * 3 + 12 = 138. The reply carries it as a JSON string, hence the added
// quotes, with the Chinese text written raw and not as escapes.
TEST(IsolationGate, refusal_is_the_fixed_138_byte_sentence) {
  EXPECT_EQ(kIsolationRefusal.size(), 138u);
  ReplyLog replies;
  isolation_gate(invocation("pick_tool_folder", "{}", replies), kAbsent);
  EXPECT_EQ(replies.only().json,
            "\"D盘独立开发模式：本机 USB、Host、ADB、文件工具及系统剪贴板入口已隔离，"
            "避免影响正在运行的旧程序。\"");
}

// Under isolation a name in none of the tables is refused. Several of these are near misses:
// `App_Version` differs from a passing name in case alone, while `asset_gets` and `asset_queryx`
// add one letter to passing names. Folding case or matching by prefix would let those three
// through.
TEST(IsolationGate, refuses_names_that_are_no_command_while_isolated) {
  for (const std::string name : {"App_Version", "asset_gets", "asset_queryx", "not_a_command", "",
                                 "x", "reset_reconnected_local_capture_and_more"}) {
    ReplyLog replies;
    GateOutcome outcome = isolation_gate(invocation(name, "{}", replies), kAbsent);
    EXPECT_TRUE(std::holds_alternative<GateAnswered>(outcome)) << name;
    EXPECT_EQ(error_text(replies.only()), kIsolationRefusal) << name;
  }
}

// The gate answers these two from the name alone. Were it to parse the payload first, the text
// that is not JSON and the array in place of an object could turn the fixed `false` into an error.
TEST(IsolationGate, fixed_answers_ignore_the_arguments_even_when_required_ones_are_missing) {
  for (const char* args : {"{}", R"({"deviceId":5})", "not json", "[1,2]"}) {
    ReplyLog replies;
    isolation_gate(invocation("local_device_connected", args, replies), kAbsent);
    isolation_gate(invocation("local_host_server_matches", args, replies), kAbsent);
    // Fatal and ahead of the loop, since a loop over an empty log would check nothing and still
    // pass.
    ASSERT_EQ(replies.size(), 2u);
    for (const auto& entry : replies.entries())
      EXPECT_EQ(entry.reply, Reply::success("false"));
  }
}

// With the endpoint present the gate does not sort by name. Under isolation `local_host_status`
// would be answered and the other three refused, yet here all four come back as Invocations,
// including the two that are no command.
TEST(IsolationGate, with_the_endpoint_present_hands_back_every_invocation_untouched) {
  int checks = 0;
  const EndpointCheck counted = [&] {
    ++checks;
    return true;
  };
  for (const std::string name : {"pick_tool_folder", "local_host_status", "App_Version", "nope"}) {
    ReplyLog replies;
    GateOutcome outcome = isolation_gate(
        invocation(name, R"({"a":1})", replies, {"http://elsewhere", false}), counted);
    // `get_if` gives null when the gate answered instead, so the fatal check must precede the
    // dereferences. The pointer refers into `outcome`, which has to outlive its use.
    auto* passed = std::get_if<Invocation>(&outcome);
    ASSERT_NE(passed, nullptr) << name;
    EXPECT_EQ(passed->command, name);
    EXPECT_EQ(passed->payload.text(), R"({"a":1})");
    EXPECT_EQ(passed->sender.origin, "http://elsewhere");
    // Checked before the answer below, so the reply found afterwards can only come from that
    // answer. Moving the invocation out comes last because its fields are read first.
    EXPECT_EQ(replies.size(), 0u);
    // The reply channel still reaches the caller.
    answer(std::move(*passed), Reply::success("1"));
    EXPECT_EQ(replies.only(), Reply::success("1"));
  }
  // Four calls for four invocations: the gate asks again each time and does not rely on an earlier
  // result.
  EXPECT_EQ(checks, 4);
}

} // namespace
} // namespace kavro::shell
