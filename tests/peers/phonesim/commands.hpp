#pragma once

// The table of emulated Android commands the phone's shell runs.

#include "tests/peers/phonesim/phonesim.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::phonesim {

class CommandTable {
public:
  // Starts with the built-in commands.
  CommandTable();
  void add(std::string name, CommandHandler handler);
  [[nodiscard]] std::optional<CommandHandler> find(const std::string& name) const;

private:
  mutable std::mutex mutex_;
  std::map<std::string, CommandHandler> handlers_;
};

// A plain decimal number ("3", "-2", "0.25"), as the phone's tools read their operands.
[[nodiscard]] std::optional<double> parse_decimal(std::string_view text);

// An Android user id as `--user` takes it: an unsigned 32-bit decimal number.
[[nodiscard]] std::optional<std::uint32_t> parse_user_id(std::string_view text);

// The built-in groups: shell builtins and coreutils (echo, exit, sleep, test), and Android's own
// tools (getprop, wm, input).
void add_basic_commands(CommandTable& table);
void add_android_commands(CommandTable& table);
// The file tools (mkdir, mv, rm).
void add_file_commands(CommandTable& table);
// "am broadcast": what the activity manager answers to a broadcast.
int am_broadcast(CommandIo& io);
// The tools the device toolbox runs (pm, am, cmd package, monkey, dumpsys, settings, ip, ls,
// stat, reboot).
void add_toolbox_commands(CommandTable& table);

} // namespace kavro::phonesim
