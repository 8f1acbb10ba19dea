// Android's own tools: getprop, wm and input.

#include "tests/peers/phonesim/commands.hpp"

#include <fmt/format.h>

namespace kavro::phonesim {
namespace {

int getprop(CommandIo& io) {
  const auto& args = io.args();
  if (args.size() == 1) {
    for (const auto& [name, value] : io.device().properties()) {
      io.out(fmt::format("[{}]: [{}]\n", name, value));
    }
    return 0;
  }
  // An unset property prints an empty line, or the default when one is given.
  const auto value = io.device().property(args[1]);
  // Status is 0 whether or not the property is set, so a caller can tell only from the text.
  io.out((value ? *value : (args.size() > 2 ? args[2] : std::string())) + "\n");
  return 0;
}

int wm(CommandIo& io) {
  const auto& args = io.args();
  if (args.size() == 2 && args[1] == "size") {
    io.out(fmt::format("Physical size: {}\n", io.device().wm_size()));
    return 0;
  }
  io.err(fmt::format("wm: '{}' is not emulated\n", args.size() > 1 ? args[1] : ""));
  return 1;
}

// Also true when nothing stands at or after `from`, so callers check the operand count first.
bool all_numbers(const std::vector<std::string>& args, std::size_t from) {
  for (auto i = from; i < args.size(); ++i) {
    if (!parse_decimal(args[i])) {
      return false;
    }
  }
  return true;
}

// Whether `input VERB ...` has the operands the real tool accepts.
bool valid_input(const std::vector<std::string>& args) {
  const std::string& verb = args[1];
  // input() has already required a verb, so this cannot wrap below zero. "input tap 10 20" gives 4
  // - 2 = 2.
  const auto operands = args.size() - 2;
  if (verb == "tap") {
    return operands == 2 && all_numbers(args, 2);
  }
  if (verb == "swipe") {
    // Two points make four numbers; the optional fifth is the duration.
    return (operands == 4 || operands == 5) && all_numbers(args, 2);
  }
  if (verb == "text") {
    // The text must arrive as one word: "input text a b" has two operands and is refused.
    return operands == 1;
  }
  // The codes are not checked as numbers, so names such as KEYCODE_HOME pass too.
  return operands >= 1; // keyevent
}

int input(CommandIo& io) {
  const auto& args = io.args();
  if (args.size() < 2) {
    io.err("Usage: input [<source>] <command> [<arg>...]\n");
    return 1;
  }
  const std::string& verb = args[1];
  // Unknown verbs must be turned away here, because valid_input() treats whatever is not tap,
  // swipe or text as keyevent.
  if (verb != "tap" && verb != "swipe" && verb != "text" && verb != "keyevent") {
    io.err(fmt::format("Error: Unknown command: {}\n", verb));
    return 1;
  }
  if (!valid_input(args)) {
    io.err(fmt::format("Error: Invalid arguments for command: {}\n", verb));
    return 1;
  }
  // Reached only after both checks, so a refused command leaves no record. The operands are kept
  // as text, without the tool name and verb: "input tap 10 20" records "tap" with "10" and "20".
  io.device().edit_record([&](Record& record) {
    record.inputs.push_back(InputCommand{verb, {args.begin() + 2, args.end()}});
  });
  return 0;
}

} // namespace

void add_android_commands(CommandTable& table) {
  table.add("getprop", getprop);
  table.add("wm", wm);
  table.add("input", input);
}

} // namespace kavro::phonesim
