// Shell builtins and coreutils the phone's shell offers: echo, exit, sleep, test.

#include "tests/peers/phonesim/commands.hpp"
#include "tests/peers/phonesim/shell_words.hpp"

#include <chrono>
#include <cmath>
#include <fmt/format.h>
#include <span>

namespace kavro::phonesim {
namespace {

int echo(CommandIo& io) {
  const std::span<const std::string> args(io.args());
  // Only a first argument of exactly "-n" drops the newline; anywhere else it is printed as text.
  const bool newline = !(args.size() > 1 && args[1] == "-n");
  // Skips the command name, and the "-n" when there is one. `args` must hold at least the name for
  // the subspan to be in range.
  const std::string text = join_words(args.subspan(newline ? 1 : 2));
  io.out(newline ? text + "\n" : text);
  return 0;
}

int exit_status(CommandIo& io) {
  const auto& args = io.args();
  if (args.size() < 2) {
    return 0;
  }
  const auto status = parse_decimal(args[1]);
  // A fraction such as "1.5" parses as a decimal but is no exit status, so it is refused like a
  // word.
  if (!status || *status != std::floor(*status)) {
    io.err(fmt::format("/system/bin/sh: exit: {}: bad number\n", args[1]));
    return 1;
  }
  // Keeps the low eight bits, as a process status does: 256 becomes 0 and -1 becomes 255.
  return static_cast<int>(static_cast<long long>(*status) & 0xff);
}

int sleep(CommandIo& io) {
  const auto& args = io.args();
  if (args.size() != 2) {
    io.err("sleep: Needs 1 argument\n");
    return 1;
  }
  const auto seconds = parse_decimal(args[1]);
  if (!seconds || *seconds < 0) {
    io.err(fmt::format("sleep: Not a number '{}'\n", args[1]));
    return 1;
  }
  // The fraction survives down to whole milliseconds and the rest is cut off: "0.25" waits 250 ms.
  const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(*seconds));
  return io.wait_for(duration) ? 0 : 1;
}

// test OP PATH for the file tests the phone's callers use.
int file_test(CommandIo& io) {
  const auto& args = io.args();
  // The count includes the command name, so this asks for one operator and one path.
  if (args.size() != 3) {
    io.err("test: only 'test -e|-f|-d|-s PATH' is emulated\n");
    return 2;
  }
  // A missing path gives an empty `info`, which makes each of the four tests below answer 1.
  // Status 2 is kept for misuse, so callers can tell "false" from "not understood".
  const auto info = io.device().files().stat(args[2]);
  const std::string& op = args[1];
  if (op == "-e") {
    return info ? 0 : 1;
  }
  if (op == "-f") {
    return info && !info->directory ? 0 : 1;
  }
  if (op == "-d") {
    return info && info->directory ? 0 : 1;
  }
  if (op == "-s") {
    return info && info->size > 0 ? 0 : 1;
  }
  io.err(fmt::format("test: unknown operator '{}'\n", op));
  return 2;
}

} // namespace

void add_basic_commands(CommandTable& table) {
  table.add("echo", echo);
  table.add("exit", exit_status);
  table.add("sleep", sleep);
  table.add("test", file_test);
}

} // namespace kavro::phonesim
