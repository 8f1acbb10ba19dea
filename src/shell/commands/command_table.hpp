#pragma once

// The command table: every command the web front end can invoke, with the keys and kinds of its
// arguments in reading order, how it runs, which module owns its handler and what the command
// gate does with it while the packaged ADB endpoint is absent. This is the whole interface
// between the front end and the core, and the only list of the command names; each module
// registers handlers for its own rows (command_registry.hpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kavro::shell {

enum class ArgumentKind {
  text,             // a string
  optional_text,    // a string; missing or null: absent
  boolean,          // true or false
  optional_boolean, // true or false; missing or null: absent
  u8,               // an integer from 0 to the type's maximum
  u16,
  u32,
  u64,
  optional_json, // any JSON value, unchanged; missing or null: absent
  text_list,     // an array of strings
  json_list,     // an array of any JSON values
  bytes,         // an array of integers 0 to 255
  ice_list,      // an array of ICE server records
  record,        // a JSON object read by the record's own reader
  // A string that becomes a path (of this PC or of a phone), or one file name. The system reads
  // such a text only up to a NUL byte, the name of another file than the text says: a text
  // holding one is refused with the row's refusal text, so the handler never sees it.
  path,
  file_name,
};

enum class ExecutionMode {
  // Arguments read and handler run on the thread that delivers the invocation; the reply is sent
  // before the dispatch returns. One that has to wait for its store's earlier commands runs on
  // the blocking pool once they have answered instead, so the delivering thread never waits.
  inline_call,
  // The invocation moves into a new task on the runtime; the dispatch returns at once.
  task,
  // A synchronous handler that may block (locks, fsync, a child process): the invocation moves
  // to the one serial thread, where such commands run one at a time in the order they arrived,
  // so the thread that delivers invocations (the GUI thread) never waits for them.
  serial,
};

// What the command gate does with a command while the packaged ADB endpoint is absent.
enum class IsolatedAnswer {
  passes,            // the command runs as usual
  refused,           // the isolation sentence, as an error
  host_status,       // {"configured":false,"devices":[],"scan_error":null}
  false_value,       // false
  empty_string_list, // []
};

// The stores whose commands answer in the order the page sent them, whatever their execution mode.
// A command that touches none of them (a phone action, a dialog, a status line) keeps no order:
// it starts at once and answers whenever it ends.
enum class Store : std::uint8_t {
  none,
  saved_login,     // credentials/saved-login.bin
  download_state,  // the download jobs and settings (video-download/state.json)
  device_map,      // local-device-map.json, as the map's own commands report and change it
  asset_library,   // the assets, collections and group cache of the library database
  publish_records, // publish tasks, campaigns and transfer rows
  ai_studio,       // AI projects, provider profiles and service preferences
  copy_check,      // the copy-check history
  host_config,     // the host's registration with the cloud service
  // The pending link resolves by the page's request ids: apart from the download state, so that
  // a resolve waits for none of its changes, and only its cancel waits for the resolve.
  resolve_requests,
};

// How a command uses a store. Each waits only for commands of the same store that the page sent
// before it; commands of other stores and commands of no store pass it by.
enum class StoreAccess : std::uint8_t {
  // Starts once every earlier change of the store has answered; reads run beside each other.
  reads,
  // Starts once every earlier command of the store has answered, and holds every later one
  // until it has answered itself.
  changes,
  // Long work (a generation, a render, an import of many files): starts once every earlier
  // change has answered and then holds nothing. What it changes lands as it goes, merged with
  // the changes made meanwhile, as a background job's progress does.
  starts_after,
  // Long work under a job id the page chose, which a later command can cancel: starts as long
  // work does, and holds back the commands that act on jobs until its job is registered where
  // they find it, or the command has ended without one (refused, failed, dropped). It never
  // holds them until the job ends, and holds nothing else.
  starts_job,
  // A command that acts on the page's jobs (a cancel): starts once every earlier job of the
  // store has been registered or refused, so that it finds each job the page sent before it.
  // It waits for nothing else and holds nothing.
  acts_on_job,
};

struct StoreUse {
  Store store = Store::none;
  StoreAccess access = StoreAccess::reads;
};

// At most two stores per command (a claim reads the host's registration and changes the map).
using StoreUses = std::array<StoreUse, 2>;

struct ArgumentSpec {
  std::string_view key;
  ArgumentKind kind;
  // For ArgumentKind::record: the record read ("InputEvent").
  std::string_view record = {};
  // For ArgumentKind::path and ArgumentKind::file_name: the whole answer to a text that cannot
  // name a file, the command's own text for a path or name that leads nowhere.
  std::string_view refusal = {};
};

struct CommandSpec {
  std::string_view name;
  // The module whose handlers serve the command ("shell", "toolbox", ...).
  std::string_view module;
  ExecutionMode mode;
  IsolatedAnswer isolated;
  std::span<const ArgumentSpec> arguments;
  // The stores it reads or changes; none for most.
  StoreUses stores = {};
};

inline constexpr std::size_t kCommandCount = 106;

// The 106 rows, grouped by owning subsystem.
std::span<const CommandSpec> command_table();

// Whether the command starts a job that a later command can act on (StoreAccess::starts_job).
bool starts_job(const CommandSpec& command);

// The row of `name`, compared whole and byte for byte (no case folding, no aliases), or nullptr.
// Looks at the length first: only names of the table's lengths are compared at all.
const CommandSpec* find_command(std::string_view name);

std::string_view argument_kind_name(ArgumentKind kind);
// "saved login", "download state", ...; "none" for Store::none.
std::string_view store_name(Store store);

} // namespace kavro::shell
