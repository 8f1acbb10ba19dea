/*
 * Keeps the phone's command handlers by name behind a mutex, and reads decimal operands for them.
 * The constructor fills the table through the four group functions, which call back into add().
 */
#include "tests/peers/phonesim/commands.hpp"

#include <charconv>

namespace kavro::phonesim {

CommandTable::CommandTable() {
  add_basic_commands(*this);
  add_android_commands(*this);
  add_file_commands(*this);
  add_toolbox_commands(*this);
}

void CommandTable::add(std::string name, CommandHandler handler) {
  const std::lock_guard lock(mutex_);
  // A name already present gets the new handler, so a later add() overrides a built-in.
  handlers_[std::move(name)] = std::move(handler);
}

std::optional<CommandHandler> CommandTable::find(const std::string& name) const {
  const std::lock_guard lock(mutex_);
  const auto it = handlers_.find(name);
  if (it == handlers_.end()) {
    return std::nullopt;
  }
  // Returns a copy, so the handler can run after the lock is released.
  return it->second;
}

std::optional<double> parse_decimal(std::string_view text) {
  double value = 0;
  const auto* end = text.data() + text.size();
  const auto parsed = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  // The whole text must be used up: "3x" and "1e3" stop early and give none.
  if (text.empty() || parsed.ec != std::errc{} || parsed.ptr != end) {
    return std::nullopt;
  }
  return value;
}

} // namespace kavro::phonesim
