/*
 * Holds the front end's command set as constant data and answers lookups on it. Small builder
 * functions and the argument arrays feed the rows of one constexpr table, so a command's keys, run
 * mode, isolated answer and store use can be read from its row. A received name goes through
 * find_command, which picks a bucket of rows by name length from an index built on first use and
 * then compares names. Nothing modifies the table after that, and the rows and argument arrays
 * have static storage, so pointers and spans handed out stay valid for the whole run.
 */
#include "shell/commands/command_table.hpp"

#include "shell/path_policy.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace kavro::shell {
namespace {

using K = ArgumentKind;
using M = ExecutionMode;
using I = IsolatedAnswer;
using S = Store;

// Two reads of one store do not delay each other. If the page sends asset_get, asset_update and
// asset_query in that order, the query waits for the update's answer, while the first two sent as
// asset_get and asset_query would overlap.
constexpr StoreUse read(Store store) {
  return {store, StoreAccess::reads};
}
// The strictest access: it waits for earlier reads as well as earlier changes, and later commands
// of the store wait for it. With publish_save followed by publish_tasks, the listing starts after
// the save has answered and so cannot miss it.
constexpr StoreUse change(Store store) {
  return {store, StoreAccess::changes};
}
// For work too slow to hold a store. ai_chat sent after ai_save_provider starts once the save has
// answered, yet an ai_save_project sent after the chat does not wait for the model's reply.
// Declaring such a command with change() would stall the store for as long as it runs.
constexpr StoreUse long_work(Store store) {
  return {store, StoreAccess::starts_after};
}
// Use this instead of long_work() when another command must be able to find the work by its id.
// For ai_generate_image followed by ai_cancel_job, the cancel waits until the job is registered,
// not until the image is finished; with long_work() the cancel could run first and find nothing.
constexpr StoreUse job(Store store) {
  return {store, StoreAccess::starts_job};
}
// The counterpart of job(), and it has to name the same store: ai_cancel_job pairs with the AI
// jobs through ai_studio, video_download_cancel_resolve with the resolve through resolve_requests.
// Under another store the cancel would not wait for the job it is meant to find.
constexpr StoreUse acts_on_jobs(Store store) {
  return {store, StoreAccess::acts_on_job};
}
// An omitted second use becomes the default StoreUse, whose store is none. So
// uses(read(S::host_config)) yields {host_config, reads} and {none, reads}, and code that walks
// both slots has to skip the none entry, as starts_job does.
constexpr StoreUses uses(StoreUse first, StoreUse second = {}) {
  return {first, second};
}

// The empty braces fill the record field, which comes before refusal in ArgumentSpec. Without them
// the refusal text would land in record and the refusal would stay empty.
constexpr ArgumentSpec path(std::string_view key, std::string_view refusal) {
  return {key, K::path, {}, refusal};
}
// Differs from path() in the kind alone, so the reader can tell a single name from a whole path;
// here too the empty braces keep the refusal out of the record field.
constexpr ArgumentSpec file_name(std::string_view key, std::string_view refusal) {
  return {key, K::file_name, {}, refusal};
}

// The arguments of each command that reads any, in reading order, under the command's name.
namespace args {
// Application shell (module shell).
constexpr ArgumentSpec open_kavro_external[] = {{"target", K::text}};
// Both counts are u64, so a negative or fractional number is not a value of the kind.
constexpr ArgumentSpec development_verification[] = {{"accounts", K::u64}, {"groups", K::u64}};
// The status is a u16: 404 fits, while 70000 exceeds 65535 and does not.
constexpr ArgumentSpec development_network_record[] = {
    {"method", K::text}, {"origin", K::text}, {"path", K::text}, {"status", K::u16}};
// The row names no store, so lines sent by the page are not ordered against other commands by the
// store rules.
constexpr ArgumentSpec append_shared_diagnostic[] = {{"line", K::text}};

// Cloud host registration and account (module cloud).
constexpr ArgumentSpec configure_usb_host[] = {
    {"serverUrl", K::text}, {"registrationToken", K::text}, {"hostName", K::text}};
// The session travels as one string of JSON, not as a record, so this row says nothing about its
// shape. Saving is a task while load_login_session is an inline call; both name saved_login, which
// is why a load sent straight after a save still waits for the save's answer.
constexpr ArgumentSpec save_login_session[] = {{"sessionJson", K::text}};
// While the ADB endpoint is absent this command answers false and not an error, so the page gets
// an ordinary "does not match" from it.
constexpr ArgumentSpec local_host_server_matches[] = {{"serverUrl", K::text}};

// Local device session (module local).
constexpr ArgumentSpec claim_local_devices[] = {{"serverUrl", K::text}, {"accessToken", K::text}};
// The row names no store: starting a stream neither waits for a claim of the device map nor holds
// one up.
constexpr ArgumentSpec local_h264_stream[] = {{"deviceId", K::text}};
constexpr ArgumentSpec disconnect_local_capture[] = {{"deviceId", K::text}};
// Answers false in isolation, unlike its neighbours for streams and captures, which are refused
// there with an error.
constexpr ArgumentSpec local_device_connected[] = {{"deviceId", K::text}};
// The two structured inputs are treated differently: offer is passed as a plain string, while
// iceServers must be an array of server records.
constexpr ArgumentSpec local_preview_offer[] = {{"deviceId", K::text},
                                                {"offer", K::text},
                                                {"focused", K::boolean},
                                                {"iceServers", K::ice_list}};
// Keyed by serial, not by deviceId as its neighbours are. The row reads device_map, so it starts
// after a claim sent earlier has answered and sees that claim's mapping.
constexpr ArgumentSpec reset_reconnected_local_capture[] = {{"serial", K::text}};
// The third value of the event entry is the record name, which tells which record's reader takes
// the object. A K::record entry without it would leave that name empty.
constexpr ArgumentSpec local_control_event[] = {{"deviceId", K::text},
                                                {"event", K::record, "InputEvent"}};
// The kinds bound the values: action 0 to 255, x and y 0 to 4294967295, width and height 0 to
// 65535. A negative coordinate cannot be expressed, so a page tracking a drag past the left or top
// edge has to clamp it before sending.
constexpr ArgumentSpec local_pointer_event[] = {{"deviceId", K::text}, {"action", K::u8},
                                                {"x", K::u32},         {"y", K::u32},
                                                {"width", K::u16},     {"height", K::u16}};
// An optional kind, so a missing or null deviceId reaches the handler as absent instead of being
// an error.
constexpr ArgumentSpec set_active_local_clipboard[] = {{"deviceId", K::optional_text}};

// Device toolbox (module toolbox).
constexpr ArgumentSpec run_local_adb_command[] = {{"deviceId", K::text}, {"args", K::text_list}};
constexpr ArgumentSpec query_local_device_info[] = {{"deviceId", K::text}};
constexpr ArgumentSpec query_local_current_activity[] = {{"deviceId", K::text}};
constexpr ArgumentSpec list_local_device_apps[] = {{"deviceId", K::text}};
constexpr ArgumentSpec manage_local_device_app[] = {
    {"deviceId", K::text}, {"package", K::text}, {"action", K::text}};
constexpr ArgumentSpec launch_local_device_app[] = {{"deviceId", K::text}, {"package", K::text}};
// The refusal says that the device file path is invalid. It is the complete answer to the page
// when the text holds a NUL byte, so it is worded like the command's own error.
constexpr ArgumentSpec list_local_device_files[] = {{"deviceId", K::text},
                                                    path("path", "设备文件路径无效")};
// Shares its refusal wording with list_local_device_files; the two are separate literals, so a
// change of wording has to be made in both.
constexpr ArgumentSpec query_local_device_file_info[] = {{"deviceId", K::text},
                                                         path("path", "设备文件路径无效")};
constexpr ArgumentSpec local_device_power_action[] = {{"deviceId", K::text}, {"action", K::text}};
// This refusal covers both a missing APK and an invalid path, so the page sees one message
// whichever of the two is wrong.
constexpr ArgumentSpec install_apk_to_device[] = {{"deviceId", K::text},
                                                  path("apkPath", "APK文件不存在或路径无效")};
constexpr ArgumentSpec read_local_device_image[] = {{"deviceId", K::text},
                                                    path("path", "设备图片路径无效")};
constexpr ArgumentSpec convert_local_usb_to_wireless[] = {{"deviceId", K::text}};
// The file's content is sent as a JSON array of numbers: [72, 105] is the two bytes of "Hi", and
// 256 would be out of range. safeMediaName may be left out, and the handler can then tell absent
// from false.
constexpr ArgumentSpec upload_media_to_device[] = {{"deviceId", K::text},
                                                   {"fileName", K::text},
                                                   {"bytes", K::bytes},
                                                   {"safeMediaName", K::optional_boolean}};
// Both halves of the key are bytes, not text, so no text encoding is applied to them on the way.
// replaceExisting is not optional: the page has to state its choice.
constexpr ArgumentSpec import_adb_key[] = {
    {"privateKey", K::bytes}, {"publicKey", K::bytes}, {"replaceExisting", K::boolean}};
// Only a name is taken here, hence file_name(); save_tool_file_to_directory below takes the folder
// as well.
constexpr ArgumentSpec save_tool_file[] = {file_name("fileName", "文件名无效"),
                                           {"bytes", K::bytes}};
// Folder and name carry separate refusals, so the answer tells the user which of the two is wrong.
constexpr ArgumentSpec save_tool_file_to_directory[] = {
    path("directory", "保存目录无效"), file_name("fileName", "文件名无效"), {"bytes", K::bytes}};
constexpr ArgumentSpec local_device_adb_status[] = {{"deviceId", K::text}};
constexpr ArgumentSpec write_system_clipboard_text[] = {{"text", K::text}};

// Asset library (module assets).
constexpr ArgumentSpec asset_get[] = {{"ids", K::text_list}};
// The row uses long_work, so an asset_query sent during a large import is not held back and may
// show a library that is only partly imported.
constexpr ArgumentSpec asset_import[] = {{"paths", K::text_list}, {"force", K::boolean}};
// groups is passed on as whatever JSON the page sent, so its shape is not checked by this row.
// Missing and null both arrive as absent, so the handler cannot tell them apart.
constexpr ArgumentSpec asset_group_cache[] = {{"ownerId", K::text}, {"groups", K::optional_json}};
constexpr ArgumentSpec asset_file[] = {{"id", K::text}, {"action", K::text}};
// Only assetIds is required; it may be an empty array, but it cannot be left out. Which of the two
// optional texts is present is for the handler to interpret.
constexpr ArgumentSpec asset_collections[] = {
    {"name", K::optional_text}, {"assetIds", K::text_list}, {"collectionId", K::optional_text}};
// Neither flag has an optional kind, so leaving out confirmed or deleteFile does not count as
// sending false.
constexpr ArgumentSpec asset_delete[] = {
    {"id", K::text}, {"deleteFile", K::boolean}, {"confirmed", K::boolean}};
// No key is optional, so the page sends the full set of fields even to flip favorite alone.
constexpr ArgumentSpec asset_update[] = {
    {"id", K::text}, {"name", K::text}, {"tags", K::text_list}, {"favorite", K::boolean}};
// The five text keys and the paging numbers are required, while collection and advanced may be
// missing or null. With a limit of 50, the third page is asked for with an offset of 100, if the
// offset counts rows.
constexpr ArgumentSpec asset_query[] = {{"query", K::text},
                                        {"kind", K::text},
                                        {"source", K::text},
                                        {"tag", K::text},
                                        {"sort", K::text},
                                        {"offset", K::u32},
                                        {"limit", K::u32},
                                        {"collection", K::optional_text},
                                        {"advanced", K::optional_json}};

// Publish center (module publish).
constexpr ArgumentSpec asset_transfers[] = {{"offset", K::u32}, {"limit", K::u32}};
// The row changes the publish records and reads the asset library, the one order that lets a
// transfer follow both an earlier publish_save and an earlier asset_update.
constexpr ArgumentSpec asset_transfer[] = {
    {"assetIds", K::text_list}, {"deviceIds", K::text_list}, {"publishTaskId", K::optional_text}};
// Declared as a change of publish_records, not as an action on jobs. It therefore waits for an
// earlier asset_transfer to answer, and it holds later commands of that store until it has
// answered itself.
constexpr ArgumentSpec asset_transfer_cancel[] = {{"id", K::text}};
// Despite its name the row declares a change of the publish records, so publish commands sent
// after it wait for its answer. Treating it as a read would let it overlap with other reads of
// those records.
constexpr ArgumentSpec publish_preflight[] = {{"taskIds", K::text_list},
                                              {"onlineIds", K::text_list}};
// Elements may be any JSON values, so the row guarantees an array and nothing about the tasks in
// it.
constexpr ArgumentSpec publish_save[] = {{"tasks", K::json_list}};
constexpr ArgumentSpec publish_tasks[] = {{"campaignId", K::text},
                                          {"offset", K::u32},
                                          {"limit", K::u32},
                                          {"status", K::text},
                                          {"query", K::text}};
// The same three texts are optional here and required in publish_campaign_update, so the two
// commands cannot share one array.
constexpr ArgumentSpec publish_campaign[] = {
    {"name", K::optional_text}, {"notes", K::optional_text}, {"platform", K::optional_text}};
constexpr ArgumentSpec publish_campaign_update[] = {
    {"id", K::text}, {"name", K::text}, {"notes", K::text}, {"platform", K::text}};
constexpr ArgumentSpec publish_campaign_delete[] = {{"id", K::text}};

// AI provider transport and protocols (module ai).

// AI service core (module ai).
constexpr ArgumentSpec ai_chat[] = {
    {"providerId", K::text}, {"system", K::text}, {"prompt", K::text}};
// The jobId has to be the one sent with the command that started the job. An id that the page
// sends with ai_generate_image is the one to repeat here.
constexpr ArgumentSpec ai_cancel_job[] = {{"jobId", K::text}};
// jobId is chosen by the page before the call, which lets it send a cancel without waiting for any
// reply. The row declares job() to match.
constexpr ArgumentSpec ai_generate_image[] = {{"jobId", K::text},
                                              {"projectId", K::text},
                                              {"sceneId", K::text},
                                              {"providerId", K::text},
                                              {"prompt", K::text}};
constexpr ArgumentSpec ai_generate_speech[] = {{"jobId", K::text},   {"projectId", K::text},
                                               {"sceneId", K::text}, {"providerId", K::text},
                                               {"text", K::text},    {"voice", K::text}};
// Takes the same ids as image and speech generation plus a required resume flag, so the page must
// say each time whether it wants to resume.
constexpr ArgumentSpec ai_generate_video[] = {{"jobId", K::text},   {"projectId", K::text},
                                              {"sceneId", K::text}, {"providerId", K::text},
                                              {"prompt", K::text},  {"resume", K::boolean}};
constexpr ArgumentSpec ai_render_project[] = {{"jobId", K::text}, {"projectId", K::text}};
// Has no jobId, unlike ai_render_project, and its row uses long_work: ai_cancel_job has no id by
// which to name an export.
constexpr ArgumentSpec ai_export_video[] = {{"projectId", K::text}};
constexpr ArgumentSpec ai_import_music[] = {{"projectId", K::text}};
// Refused in isolation, while ai_render_project passes, so a render can still be made when it
// cannot be sent to a device.
constexpr ArgumentSpec ai_send_render_to_device[] = {{"projectId", K::text}, {"deviceId", K::text}};
constexpr ArgumentSpec ai_discover_models[] = {{"connectionId", K::text}};
constexpr ArgumentSpec ai_detect_protocol[] = {{"connectionId", K::text}};
constexpr ArgumentSpec ai_test_media_provider[] = {{"providerId", K::text},
                                                   {"capability", K::text}};
constexpr ArgumentSpec ai_test_video_provider[] = {{"providerId", K::text}};
constexpr ArgumentSpec ai_save_service_preferences[] = {
    {"preferences", K::record, "ServicePreferences"}};
// The key is an argument of its own, outside the ProviderProfile record. Saving is a serial change
// of ai_studio, so an ai_chat sent afterwards starts with the save already answered.
constexpr ArgumentSpec ai_save_provider[] = {{"profile", K::record, "ProviderProfile"},
                                             {"apiKey", K::text}};
constexpr ArgumentSpec ai_delete_provider[] = {{"id", K::text}};
// Runs in serial mode, where a blocking write cannot stall the thread that delivers invocations.
// The store use is still needed: the mode orders serial commands among themselves, but generations
// run as tasks.
constexpr ArgumentSpec ai_save_project[] = {{"project", K::record, "AiProject"}};
constexpr ArgumentSpec ai_delete_project[] = {{"id", K::text}};
constexpr ArgumentSpec ai_read_scene_image[] = {{"projectId", K::text}, {"sceneId", K::text}};
// kind is text here, so the row accepts any string and leaves the choice of valid kinds to the
// handler.
constexpr ArgumentSpec ai_restore_asset_revision[] = {
    {"projectId", K::text}, {"sceneId", K::text}, {"kind", K::text}, {"revisionId", K::text}};

// Video download (module download).
constexpr ArgumentSpec video_download_resolve[] = {{"url", K::text},
                                                   {"requestId", K::optional_text}};
// The last four keys are optional. overwrite can thus arrive as true, false or absent, and absent
// lets the handler answer differently from an explicit false.
constexpr ArgumentSpec video_download_start[] = {{"url", K::text},
                                                 {"title", K::text},
                                                 {"platform", K::text},
                                                 {"hls", K::boolean},
                                                 {"format", K::optional_text},
                                                 {"audioUrl", K::optional_text},
                                                 {"overwrite", K::optional_boolean},
                                                 {"selectionId", K::optional_text}};
constexpr ArgumentSpec video_download_control[] = {{"id", K::text}, {"action", K::text}};
constexpr ArgumentSpec video_download_open[] = {{"id", K::text}, {"folder", K::boolean}};
constexpr ArgumentSpec video_download_settings[] = {{"settings", K::record, "DownloadSettings"}};
// format is required here but optional in video_download_start, so a page that starts downloads
// without a format still has to supply one for this check.
constexpr ArgumentSpec video_download_name_exists[] = {{"title", K::text}, {"format", K::text}};
// requestId is required here and optional in video_download_resolve: a resolve sent without an id
// leaves the page nothing to cancel it by.
constexpr ArgumentSpec video_download_cancel_resolve[] = {{"requestId", K::text}};

// Copy check (module copycheck).
constexpr ArgumentSpec copy_check_save[] = {{"state", K::record, "CopyState"}};
// The folder's refusal is a shared constant, not a literal. It has to be usable in a constant
// expression, because the whole array is constexpr.
constexpr ArgumentSpec copy_check_export[] = {
    path("folder", kSaveFolderMissing), {"title", K::text}, {"text", K::text}, {"format", K::text}};
// The row names ai_studio and not copy_check, because the command works through a provider. It
// thus follows an earlier ai_save_provider but is not ordered against copy_check_save.
constexpr ArgumentSpec copy_check_ai[] = {{"providerId", K::text},
                                          {"text", K::text},
                                          {"platforms", K::text_list},
                                          {"rewrite", K::boolean},
                                          {"consent", K::boolean}};

} // namespace args

// Values are positional: name, module, mode, isolated answer, arguments, stores. {} for the
// arguments is an empty span, and a row that ends early gets two none stores and so no ordering.
// The compiler does not check that a row's args array belongs to its name, so a wrong one still
// builds and reads the wrong keys. A new row also needs kCommandCount raised, a handler registered
// by its module and, if its name is longer than 31 bytes, kLongestName raised.
constexpr CommandSpec kCommands[] = {
    // Application shell (module shell).
    {"app_version", "shell", M::inline_call, I::passes, {}},
    {"open_kavro_external", "shell", M::inline_call, I::passes, args::open_kavro_external},
    {"exit_application", "shell", M::inline_call, I::passes, {}},
    {"machine_fingerprint", "shell", M::inline_call, I::passes, {}},
    {"development_verification", "shell", M::inline_call, I::passes,
     args::development_verification},
    {"development_network_record", "shell", M::inline_call, I::passes,
     args::development_network_record},
    {"development_client_ready", "shell", M::inline_call, I::passes, {}},
    {"append_shared_diagnostic", "shell", M::inline_call, I::passes,
     args::append_shared_diagnostic},

    // Host signaling and viewer sessions (module host).
    {"kavro_relay_config", "host", M::inline_call, I::passes, {}},

    // Cloud host registration and account (module cloud).
    {"configure_usb_host", "cloud", M::task, I::refused, args::configure_usb_host,
     uses(change(S::host_config))},
    {"save_login_session", "cloud", M::task, I::passes, args::save_login_session,
     uses(change(S::saved_login))},
    {"load_login_session", "cloud", M::inline_call, I::passes, {}, uses(read(S::saved_login))},
    {"clear_login_session", "cloud", M::inline_call, I::passes, {}, uses(change(S::saved_login))},
    {"local_host_server_matches", "cloud", M::inline_call, I::false_value,
     args::local_host_server_matches, uses(read(S::host_config))},

    // Local device session (module local).
    {"local_host_status", "local", M::task, I::host_status, {}, uses(read(S::host_config))},
    {"local_usb_status_fast", "local", M::task, I::host_status, {}, uses(read(S::host_config))},
    {"claim_local_devices", "local", M::task, I::refused, args::claim_local_devices,
     uses(change(S::device_map), read(S::host_config))},
    {"local_h264_stream", "local", M::task, I::refused, args::local_h264_stream},
    {"disconnect_local_capture", "local", M::task, I::refused, args::disconnect_local_capture},
    {"local_device_connected", "local", M::task, I::false_value, args::local_device_connected},
    {"local_preview_offer", "local", M::task, I::refused, args::local_preview_offer},
    {"reset_reconnected_local_capture", "local", M::task, I::refused,
     args::reset_reconnected_local_capture, uses(read(S::device_map))},
    {"local_control_event", "local", M::task, I::refused, args::local_control_event},
    {"local_pointer_event", "local", M::task, I::refused, args::local_pointer_event},
    {"set_active_local_clipboard", "local", M::task, I::refused, args::set_active_local_clipboard},
    {"local_connected_device_ids",
     "local",
     M::task,
     I::empty_string_list,
     {},
     uses(read(S::device_map))},

    // Device toolbox (module toolbox).
    {"run_local_adb_command", "toolbox", M::task, I::refused, args::run_local_adb_command},
    {"query_local_device_info", "toolbox", M::task, I::refused, args::query_local_device_info},
    {"query_local_current_activity", "toolbox", M::task, I::refused,
     args::query_local_current_activity},
    {"list_local_device_apps", "toolbox", M::task, I::refused, args::list_local_device_apps},
    {"manage_local_device_app", "toolbox", M::task, I::refused, args::manage_local_device_app},
    {"launch_local_device_app", "toolbox", M::task, I::refused, args::launch_local_device_app},
    {"list_local_device_files", "toolbox", M::task, I::refused, args::list_local_device_files},
    {"query_local_device_file_info", "toolbox", M::task, I::refused,
     args::query_local_device_file_info},
    {"local_device_power_action", "toolbox", M::task, I::refused, args::local_device_power_action},
    {"restart_local_adb_server", "toolbox", M::task, I::refused, {}},
    {"install_apk_to_device", "toolbox", M::task, I::refused, args::install_apk_to_device},
    {"read_local_device_image", "toolbox", M::task, I::refused, args::read_local_device_image},
    {"convert_local_usb_to_wireless", "toolbox", M::task, I::refused,
     args::convert_local_usb_to_wireless, uses(change(S::device_map))},
    {"upload_media_to_device", "toolbox", M::task, I::refused, args::upload_media_to_device},
    {"import_adb_key", "toolbox", M::task, I::refused, args::import_adb_key},
    {"save_tool_file", "toolbox", M::task, I::refused, args::save_tool_file},
    {"save_tool_file_to_directory", "toolbox", M::task, I::refused,
     args::save_tool_file_to_directory},
    {"pick_tool_folder", "toolbox", M::task, I::refused, {}},
    {"pick_apk_file", "toolbox", M::task, I::refused, {}},
    {"local_tools_pick_folder", "toolbox", M::task, I::passes, {}},
    {"adb_key_location", "toolbox", M::inline_call, I::refused, {}},
    {"local_device_adb_status", "toolbox", M::inline_call, I::refused,
     args::local_device_adb_status, uses(read(S::device_map))},
    {"ai_eligible_devices", "toolbox", M::inline_call, I::passes, {}, uses(read(S::device_map))},
    {"write_system_clipboard_text", "toolbox", M::inline_call, I::refused,
     args::write_system_clipboard_text},

    // Asset library (module assets).
    {"asset_get", "assets", M::task, I::passes, args::asset_get, uses(read(S::asset_library))},
    {"asset_import", "assets", M::task, I::passes, args::asset_import,
     uses(long_work(S::asset_library))},
    {"asset_group_cache", "assets", M::task, I::passes, args::asset_group_cache,
     uses(change(S::asset_library))},
    {"asset_file", "assets", M::task, I::passes, args::asset_file, uses(read(S::asset_library))},
    {"asset_collections", "assets", M::task, I::passes, args::asset_collections,
     uses(change(S::asset_library))},
    {"asset_delete", "assets", M::task, I::passes, args::asset_delete,
     uses(change(S::asset_library))},
    {"asset_update", "assets", M::task, I::passes, args::asset_update,
     uses(change(S::asset_library))},
    {"asset_query", "assets", M::task, I::passes, args::asset_query, uses(read(S::asset_library))},
    {"asset_pick_files", "assets", M::task, I::passes, {}},

    // Publish center (module publish).
    {"asset_transfers", "publish", M::task, I::passes, args::asset_transfers,
     uses(read(S::publish_records))},
    {"asset_transfer", "publish", M::task, I::refused, args::asset_transfer,
     uses(change(S::publish_records), read(S::asset_library))},
    {"asset_transfer_cancel", "publish", M::inline_call, I::passes, args::asset_transfer_cancel,
     uses(change(S::publish_records))},
    {"publish_preflight", "publish", M::task, I::passes, args::publish_preflight,
     uses(change(S::publish_records), read(S::asset_library))},
    {"publish_save", "publish", M::task, I::passes, args::publish_save,
     uses(change(S::publish_records))},
    {"publish_tasks", "publish", M::task, I::passes, args::publish_tasks,
     uses(read(S::publish_records))},
    {"publish_campaign", "publish", M::task, I::passes, args::publish_campaign,
     uses(change(S::publish_records))},
    {"publish_campaign_update", "publish", M::task, I::refused, args::publish_campaign_update,
     uses(change(S::publish_records))},
    {"publish_campaign_delete", "publish", M::task, I::refused, args::publish_campaign_delete,
     uses(change(S::publish_records))},

    // AI provider transport and protocols (module ai).
    {"ai_select_upload_files", "ai", M::task, I::refused, {}},

    // AI service core (module ai).
    {"ai_chat", "ai", M::task, I::passes, args::ai_chat, uses(long_work(S::ai_studio))},
    {"ai_cancel_job", "ai", M::task, I::passes, args::ai_cancel_job,
     uses(acts_on_jobs(S::ai_studio))},
    {"ai_generate_image", "ai", M::task, I::passes, args::ai_generate_image,
     uses(job(S::ai_studio))},
    {"ai_generate_speech", "ai", M::task, I::passes, args::ai_generate_speech,
     uses(job(S::ai_studio))},
    {"ai_generate_video", "ai", M::task, I::passes, args::ai_generate_video,
     uses(job(S::ai_studio))},
    {"ai_render_project", "ai", M::task, I::passes, args::ai_render_project,
     uses(job(S::ai_studio))},
    {"ai_export_video", "ai", M::task, I::passes, args::ai_export_video,
     uses(long_work(S::ai_studio))},
    {"ai_import_music", "ai", M::task, I::passes, args::ai_import_music,
     uses(long_work(S::ai_studio))},
    {"ai_send_render_to_device", "ai", M::task, I::refused, args::ai_send_render_to_device,
     uses(long_work(S::ai_studio))},
    {"ai_discover_models", "ai", M::task, I::passes, args::ai_discover_models,
     uses(long_work(S::ai_studio))},
    {"ai_detect_protocol", "ai", M::task, I::refused, args::ai_detect_protocol,
     uses(long_work(S::ai_studio))},
    {"ai_test_media_provider", "ai", M::task, I::passes, args::ai_test_media_provider,
     uses(long_work(S::ai_studio))},
    {"ai_test_video_provider", "ai", M::task, I::passes, args::ai_test_video_provider,
     uses(long_work(S::ai_studio))},
    // Its FFmpeg inspection runs on the blocking pool, holding no serial command up.
    {"ai_capabilities", "ai", M::task, I::passes, {}},
    {"ai_service_preferences", "ai", M::serial, I::passes, {}, uses(read(S::ai_studio))},
    {"ai_save_service_preferences", "ai", M::serial, I::passes, args::ai_save_service_preferences,
     uses(change(S::ai_studio))},
    {"ai_list_providers", "ai", M::serial, I::passes, {}, uses(read(S::ai_studio))},
    {"ai_save_provider", "ai", M::serial, I::passes, args::ai_save_provider,
     uses(change(S::ai_studio))},
    {"ai_delete_provider", "ai", M::serial, I::passes, args::ai_delete_provider,
     uses(change(S::ai_studio))},
    {"ai_list_projects", "ai", M::serial, I::passes, {}, uses(read(S::ai_studio))},
    {"ai_save_project", "ai", M::serial, I::passes, args::ai_save_project,
     uses(change(S::ai_studio))},
    {"ai_delete_project", "ai", M::serial, I::passes, args::ai_delete_project,
     uses(change(S::ai_studio))},
    {"ai_read_scene_image", "ai", M::serial, I::passes, args::ai_read_scene_image,
     uses(read(S::ai_studio))},
    {"ai_restore_asset_revision", "ai", M::serial, I::passes, args::ai_restore_asset_revision,
     uses(change(S::ai_studio))},

    // Video download (module download).
    {"video_download_resolve", "download", M::task, I::passes, args::video_download_resolve,
     uses(job(S::resolve_requests))},
    {"video_download_start", "download", M::task, I::passes, args::video_download_start,
     uses(change(S::download_state))},
    {"video_download_control", "download", M::task, I::passes, args::video_download_control,
     uses(change(S::download_state))},
    {"video_download_open", "download", M::inline_call, I::passes, args::video_download_open,
     uses(read(S::download_state))},
    {"video_download_snapshot",
     "download",
     M::inline_call,
     I::passes,
     {},
     uses(read(S::download_state))},
    {"video_download_settings", "download", M::task, I::passes, args::video_download_settings,
     uses(change(S::download_state))},
    {"video_download_clear", "download", M::task, I::passes, {}, uses(change(S::download_state))},
    {"video_download_name_exists", "download", M::inline_call, I::passes,
     args::video_download_name_exists, uses(read(S::download_state))},
    {"video_download_cancel_resolve", "download", M::inline_call, I::passes,
     args::video_download_cancel_resolve, uses(acts_on_jobs(S::resolve_requests))},

    // Copy check (module copycheck).
    {"copy_check_load", "copycheck", M::task, I::passes, {}, uses(read(S::copy_check))},
    {"copy_check_save", "copycheck", M::task, I::passes, args::copy_check_save,
     uses(change(S::copy_check))},
    {"copy_check_export", "copycheck", M::task, I::passes, args::copy_check_export},
    {"copy_check_ai", "copycheck", M::task, I::passes, args::copy_check_ai,
     uses(long_work(S::ai_studio))},
};

// The array's size is deduced from its rows, so adding or removing one without changing
// kCommandCount in the header stops the build here.
static_assert(std::size(kCommands) == kCommandCount);

// 31 bytes: reset_reconnected_local_capture, the longest name.
constexpr std::size_t kLongestName = 31;

// The rows by the length of their names.
using LengthIndex = std::array<std::vector<const CommandSpec*>, kLongestName + 1>;

// The index is built once, on the first call. Initialization of a function-local static is
// thread-safe, and the result is const afterwards, so concurrent lookups need no lock.
const LengthIndex& length_index() {
  static const LengthIndex index = [] {
    LengthIndex built;
    // The loop must bind by reference: the address of a copy would dangle after the iteration. The
    // subscript is unchecked, so kLongestName has to cover every row; the extra array element
    // makes length 31 itself a valid index.
    for (const CommandSpec& command : kCommands)
      built[command.name.size()].push_back(&command);
    return built;
  }();
  return index;
}

} // namespace

std::span<const CommandSpec> command_table() {
  return kCommands;
}

// True for ai_generate_image or video_download_resolve, false for ai_cancel_job, which acts on
// jobs, and for ai_export_video, which is long work without a job. Either slot may carry the
// access.
bool starts_job(const CommandSpec& command) {
  return std::ranges::any_of(command.stores, [](const StoreUse& use) {
    // The none test keeps an unused slot from counting, whatever access it holds.
    return use.store != S::none && use.access == StoreAccess::starts_job;
  });
}

const CommandSpec* find_command(std::string_view name) {
  // Must come before the subscript below: a name of 32 bytes or more would index past the end of
  // the array.
  if (name.size() > kLongestName)
    return nullptr;
  // For "ai_chat" this visits the bucket of length 7, which holds that one row; "AI_CHAT" visits
  // the same bucket, fails the comparison and gives nullptr. An empty name finds bucket 0 empty.
  // Rows keep table order within a bucket, so of two rows with the same name the later one could
  // not be reached.
  for (const CommandSpec* command : length_index()[name.size()]) {
    if (command->name == name)
      return command;
  }
  return nullptr;
}

std::string_view store_name(Store store) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when a store is added.
  switch (store) {
  case S::none:
    return "none";
  case S::saved_login:
    return "saved login";
  case S::download_state:
    return "download state";
  case S::device_map:
    return "device map";
  case S::asset_library:
    return "asset library";
  case S::publish_records:
    return "publish records";
  case S::ai_studio:
    return "AI projects and preferences";
  case S::copy_check:
    return "copy-check history";
  case S::host_config:
    return "cloud host config";
  case S::resolve_requests:
    return "pending resolves";
  }
  // Reached by a value that matches no case, such as an integer cast to Store.
  return "unknown";
}

// A question mark marks the kinds that accept a missing or null value: "text?", "bool?" and
// "JSON?". A new optional kind should follow the same pattern.
std::string_view argument_kind_name(ArgumentKind kind) {
  switch (kind) {
  case K::text:
    return "text";
  case K::optional_text:
    return "text?";
  case K::boolean:
    return "bool";
  case K::optional_boolean:
    return "bool?";
  case K::u8:
    return "u8";
  case K::u16:
    return "u16";
  case K::u32:
    return "u32";
  case K::u64:
    return "u64";
  case K::optional_json:
    return "JSON?";
  case K::text_list:
    return "text list";
  case K::json_list:
    return "JSON list";
  case K::bytes:
    return "bytes";
  case K::ice_list:
    return "ICE list";
  case K::record:
    return "record";
  case K::path:
    return "path";
  case K::file_name:
    return "file name";
  }
  return "unknown";
}

} // namespace kavro::shell
