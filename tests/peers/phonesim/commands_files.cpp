// The file tools of the phone's toybox (mkdir, mv, rm) over the virtual files, with the phone's
// exit codes and messages, and the activity manager's broadcast.

#include "core/text/hex.hpp"
#include "tests/peers/phonesim/commands.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <optional>
#include <span>

namespace kavro::phonesim {
namespace {

// The operands after the options `allowed` and an optional "--".
std::optional<std::vector<std::string>> operands(CommandIo& io, std::string_view allowed) {
  const auto& args = io.args();
  std::vector<std::string> out;
  bool options = true;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options && arg == "--") {
      options = false;
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      for (char flag : std::string_view(arg).substr(1)) {
        if (allowed.find(flag) == std::string_view::npos) {
          io.err(fmt::format("{}: Unknown option '{}'\n", args[0], flag));
          return std::nullopt;
        }
      }
    } else {
      out.push_back(arg);
    }
  }
  return out;
}

int mkdir(CommandIo& io) {
  const auto paths = operands(io, "p");
  if (!paths || paths->empty()) {
    return 1;
  }
  int status = 0;
  for (const auto& path : *paths) {
    if (auto made = io.device().files().make_dirs(path); !made) {
      io.err(fmt::format("mkdir: '{}': {}\n", path, made.error().message));
      status = 1;
    }
  }
  return status;
}

int mv(CommandIo& io) {
  const auto paths = operands(io, "f");
  if (!paths || paths->size() != 2) {
    io.err("mv: Needs 2 arguments\n");
    return 1;
  }
  if (auto moved = io.device().files().rename((*paths)[0], (*paths)[1]); !moved) {
    io.err(fmt::format("mv: bad '{}': {}\n", (*paths)[0], moved.error().message));
    return 1;
  }
  return 0;
}

int rm(CommandIo& io) {
  const auto paths = operands(io, "fr");
  if (!paths) {
    return 1;
  }
  const bool force = std::ranges::any_of(io.args(), [](const std::string& arg) {
    return arg.starts_with('-') && arg != "--" && arg.find('f') != std::string::npos;
  });
  int status = 0;
  for (const auto& path : *paths) {
    const auto info = io.device().files().stat(path);
    if (!info) {
      if (!force) {
        io.err(fmt::format("rm: {}: No such file or directory\n", path));
        status = 1;
      }
      continue;
    }
    if (info->directory) {
      io.err(fmt::format("rm: {}: is a directory\n", path));
      status = 1;
      continue;
    }
    io.device().files().remove(path);
  }
  return status;
}

// The phone path a "file://" URI names: its percent escapes decoded; none for another scheme or
// a broken escape.
std::optional<std::string> file_uri_path(std::string_view uri) {
  constexpr std::string_view scheme = "file://";
  if (!uri.starts_with(scheme))
    return std::nullopt;
  uri.remove_prefix(scheme.size());
  std::string path;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] != '%') {
      path += uri[i];
      continue;
    }
    if (i + 2 >= uri.size())
      return std::nullopt;
    const auto high = text::hex_digit_value(uri[i + 1]);
    const auto low = text::hex_digit_value(uri[i + 2]);
    if (!high || !low)
      return std::nullopt;
    path += static_cast<char>(*high * 16 + *low);
    i += 2;
  }
  return path;
}

} // namespace

// "am broadcast -a ACTION [-d URI]": the shell record keeps the line; the answer is the
// activity manager's.
int am_broadcast(CommandIo& io) {
  const auto& args = io.args();
  if (args.size() < 2 || args[1] != "broadcast") {
    io.err("am: only 'am broadcast' is emulated\n");
    return 1;
  }
  std::string action;
  std::string data;
  for (std::size_t i = 2; i + 1 < args.size(); i += 2) {
    if (args[i] == "-a") {
      action = args[i + 1];
    } else if (args[i] == "-d") {
      data = args[i + 1];
    }
  }
  const auto path = file_uri_path(data);
  io.device().edit_record([&](Record& record) {
    record.broadcasts.push_back(Broadcast{action, data, path.value_or(std::string())});
  });
  // A file URI must name a file the phone has: the scanner has nothing to scan otherwise.
  if (data.starts_with("file://") && (!path || !io.device().files().stat(*path))) {
    io.err(fmt::format("Error: no such file: {}\n", data));
    return 1;
  }
  io.out(fmt::format("Broadcasting: Intent {{ act={}{} flg=0x400000 }}\n", action,
                     data.empty() ? "" : " dat=" + data));
  io.out("Broadcast completed: result=0\n");
  return 0;
}

void add_file_commands(CommandTable& table) {
  table.add("mkdir", mkdir);
  table.add("mv", mv);
  table.add("rm", rm);
}

} // namespace kavro::phonesim
