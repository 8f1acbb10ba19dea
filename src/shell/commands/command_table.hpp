#pragma once

// The command table: every command the web front end can invoke, with the keys and kinds of its
// arguments in reading order, how it runs, which module owns its handler and what the command
// gate does with it while the packaged ADB endpoint is absent. This is the whole interface
// between the front end and the core, and the only list of the command names; each module
// registers handlers for its own rows (command_registry.hpp).

#include <cstddef>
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
};

enum class ExecutionMode {
  // Arguments read and handler run on the thread that delivers the invocation; the reply is sent
  // before the dispatch returns.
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

struct ArgumentSpec {
  std::string_view key;
  ArgumentKind kind;
  // For ArgumentKind::record: the record read ("InputEvent").
  std::string_view record = {};
};

struct CommandSpec {
  std::string_view name;
  // The module whose handlers serve the command ("shell", "toolbox", ...).
  std::string_view module;
  ExecutionMode mode;
  IsolatedAnswer isolated;
  std::span<const ArgumentSpec> arguments;
};

inline constexpr std::size_t kCommandCount = 106;

// The 106 rows, grouped by owning subsystem.
std::span<const CommandSpec> command_table();

// The row of `name`, compared whole and byte for byte (no case folding, no aliases), or nullptr.
// Looks at the length first: only names of the table's lengths are compared at all.
const CommandSpec* find_command(std::string_view name);

std::string_view argument_kind_name(ArgumentKind kind);

} // namespace kavro::shell
