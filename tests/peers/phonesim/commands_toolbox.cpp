// The Android tools the device toolbox runs: pm, am, cmd package, monkey, dumpsys, settings, ip,
// ls, stat and reboot, over the phone's configuration and its virtual files.

#include "core/text/decimal.hpp"
#include "tests/peers/phonesim/commands.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <limits>

namespace kavro::phonesim {
namespace {

using Args = std::vector<std::string>;

// Matches whole words only, at any position, the command name included.
bool has(const Args& args, std::string_view word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

// The value after `flag`, if any.
std::optional<std::string> after(const Args& args, std::string_view flag) {
  // The first occurrence counts. A flag that is the last word has no value and looks the same as
  // an absent one.
  const auto it = std::find(args.begin(), args.end(), flag);
  if (it == args.end() || it + 1 == args.end())
    return std::nullopt;
  return *(it + 1);
}

// The shared refusal for forms the tools do not cover. It returns the failing status so that a
// handler can end with its result.
int usage(CommandIo& io, std::string_view tool) {
  io.err(fmt::format("{}: '{}' is not emulated\n", tool,
                     io.args().size() > 1 ? io.args()[1] : std::string()));
  return 1;
}

// The user a command names with `--user U`, else `fallback`; none for a word that is no user
// number.
std::optional<std::uint32_t> named_user(CommandIo& io, std::uint32_t fallback) {
  const auto user = after(io.args(), "--user");
  if (!user)
    return fallback;
  // A bad number gives none instead of `fallback`, so callers can tell it from a missing --user.
  return parse_user_id(*user);
}

int pm(CommandIo& io) {
  const auto& args = io.args();
  if (args.size() < 3 || args[1] != "list" || args[2] != "packages")
    return usage(io, "pm");
  const auto config = io.device().config();
  // Without --user the package manager lists the system user's apps, whoever is in front.
  const auto user = named_user(io, 0);
  if (!user) {
    io.err("Error: Unknown user\n");
    return 1;
  }
  // With -f each line carries the APK path before the name, as "package:PATH=NAME".
  const bool paths = has(args, "-f");
  for (const auto& [name, package] : config.packages) {
    if (!package.installed_for(*user))
      continue;
    io.out(paths ? fmt::format("package:{}={}\n", package.apk_path, name)
                 : "package:" + name + "\n");
  }
  return 0;
}

// The activity manager's user and force-stop; its broadcast is the file tools' (am_broadcast).
int am(CommandIo& io) {
  const auto& args = io.args();
  if (args.size() >= 2 && args[1] == "get-current-user") {
    io.out(fmt::format("{}\n", io.device().config().current_user));
    return 0;
  }
  // Succeeds for whatever package is named and changes nothing in the phone's configuration or
  // record.
  if (args.size() == 3 && args[1] == "force-stop")
    return 0;
  // am_broadcast() reads the same argument list again and expects "broadcast" still at index 1.
  if (args.size() >= 2 && args[1] == "broadcast")
    return am_broadcast(io);
  return usage(io, "am");
}

int cmd(CommandIo& io) {
  const auto& args = io.args();
  if (args.size() < 3 || args[1] != "package")
    return usage(io, "cmd");
  const std::string& verb = args[2];
  // Needs exactly four words, so an uninstall with options ends in the usage error. The entry is
  // erased whole, which removes the package for every user.
  if (verb == "uninstall" && args.size() == 4) {
    bool removed = false;
    // `removed` is set inside the edit from the number of entries erased, 0 or 1, and picks both
    // the message and the status below.
    io.device().edit_config(
        [&](DeviceConfig& config) { removed = config.packages.erase(args[3]); });
    io.out(removed ? "Success\n" : "Failure [DELETE_FAILED_INTERNAL_ERROR]\n");
    return removed ? 0 : 1;
  }
  if (verb == "resolve-activity") {
    // Held as one local copy, so `found` and the end() it is compared with belong to the same map.
    const auto config = io.device().config();
    // The package is taken from the last word, so options may come before it in any order.
    const auto found = config.packages.find(args.back());
    // Without --user this asks for the user in front, unlike "pm list packages", which falls back
    // to user 0.
    const auto user = named_user(io, config.current_user);
    if (!user || found == config.packages.end() || !found->second.installed_for(*user) ||
        !found->second.launcher) {
      // Finding nothing still exits with 0; callers have to read the text.
      io.out("No activity found\n");
      return 0;
    }
    // The launcher component stands alone on the second line, after the match details.
    io.out(fmt::format("priority=0 preferredOrder=0 match=0x108000 specificIndex=-1 "
                       "isDefault=true\n{}\n",
                       *found->second.launcher));
    return 0;
  }
  return usage(io, "cmd");
}

int monkey(CommandIo& io) {
  const auto package = after(io.args(), "-p");
  const auto config = io.device().config();
  // Without -p this becomes end(), so a missing option and an unknown package share the test
  // below. That test must compare with end() before it looks at the entry.
  const auto found = package ? config.packages.find(*package) : config.packages.end();
  if (found == config.packages.end() || !found->second.installed_for(config.current_user) ||
      !found->second.launcher) {
    // The abort also exits with 0, so only the text tells it from a launch.
    io.out("** No activities found to run, monkey aborted.\n");
    return 0;
  }
  io.out("  bash arg: -p\nEvents injected: 1\n## Network stats: elapsed time=12ms\n");
  return 0;
}

int dumpsys(CommandIo& io) {
  const auto& args = io.args();
  const auto config = io.device().config();
  if (args.size() == 3 && args[1] == "window" && args[2] == "windows") {
    // The configured dump follows the banner line unchanged, so it has to bring its own line ends.
    io.out("WINDOW MANAGER WINDOWS (dumpsys window windows)\n" + config.window_dump);
    return 0;
  }
  if (args.size() == 3 && args[1] == "activity" && args[2] == "activities") {
    io.out("ACTIVITY MANAGER ACTIVITIES (dumpsys activity activities)\n" + config.activity_dump);
    return 0;
  }
  if (args.size() == 2 && args[1] == "battery") {
    io.out(fmt::format("Current Battery Service state:\n  AC powered: false\n  level: {}\n"
                       "  scale: 100\n",
                       config.battery_level));
    return 0;
  }
  return usage(io, "dumpsys");
}

int settings(CommandIo& io) {
  const auto& args = io.args();
  if (args.size() != 4 || args[1] != "get" || args[2] != "secure")
    return usage(io, "settings");
  const auto config = io.device().config();
  const auto found = config.secure_settings.find(args[3]);
  // An unset name prints "null" with status 0, as the real tool does.
  io.out((found == config.secure_settings.end() ? std::string("null") : found->second) + "\n");
  return 0;
}

int ip(CommandIo& io) {
  const auto& args = io.args();
  const auto config = io.device().config();
  if (args.size() == 2 && args[1] == "route") {
    io.out(config.ip_route);
    return 0;
  }
  if (args.size() >= 5 && args[1] == "-o" && args[2] == "-4" && args[3] == "addr") {
    const auto device = after(args, "dev");
    // A view into the local `config`, which must outlive the loop.
    std::string_view rest = config.ip_addresses;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      // Takes the line with its newline, or all that remains when the last line has none. It is
      // therefore never empty, and each pass shortens `rest` until the loop ends.
      const auto line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
      // The spaces on both sides make the name match as a whole word: "wlan0" does not pick a line
      // for "wlan01". Without "dev" every line is printed.
      if (!device || line.find(" " + *device + " ") != std::string_view::npos)
        io.out(line);
      rest.remove_prefix(line.size());
    }
    return 0;
  }
  return usage(io, "ip");
}

int ls(CommandIo& io) {
  const auto& args = io.args();
  // The options are compared as one word, so the same letters in another order are refused.
  if (args.size() != 3 || args[1] != "-1Ap")
    return usage(io, "ls");
  auto& files = io.device().files();
  const auto info = files.stat(args[2]);
  if (!info) {
    io.err(fmt::format("ls: {}: No such file or directory\n", args[2]));
    return 1;
  }
  // A file is answered with its path as it was given, not its bare name; only folders go on to
  // list().
  if (!info->directory) {
    io.out(args[2] + "\n");
    return 0;
  }
  auto listed = files.list(args[2]);
  if (!listed) {
    io.err(fmt::format("ls: {}: {}\n", args[2], listed.error().message));
    return 1;
  }
  // The slash after folder names is what -p asks for, and lets a caller tell them from files
  // without a stat for each.
  for (const auto& [name, entry] : *listed)
    io.out(name + (entry.directory ? "/" : "") + "\n");
  return 0;
}

int stat_command(CommandIo& io) {
  const auto& args = io.args();
  if (args.size() != 4 || args[1] != "-c" || args[2] != "%s")
    return usage(io, "stat");
  const auto info = io.device().files().stat(args[3]);
  if (!info) {
    io.err(fmt::format("stat: '{}': No such file or directory\n", args[3]));
    return 1;
  }
  // Folders report the block size of their entry list, as ext4 and f2fs do.
  io.out(fmt::format("{}\n", info->directory ? 4096 : info->size));
  return 0;
}

int reboot(CommandIo& io) {
  // Accepts only the power-off form and reports success; the phone's state stays as it is.
  return io.args().size() == 2 && io.args()[1] == "-p" ? 0 : usage(io, "reboot");
}

} // namespace

std::optional<std::uint32_t> parse_user_id(std::string_view text) {
  // Parsed as 64 bits first, so a number too large for an id is seen and refused instead of
  // wrapping: 4294967295 is accepted, 4294967296 is not.
  const auto value = text::parse_decimal_u64(text);
  if (!value || *value > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

void add_toolbox_commands(CommandTable& table) {
  table.add("pm", pm);
  table.add("am", am);
  table.add("cmd", cmd);
  table.add("monkey", monkey);
  table.add("dumpsys", dumpsys);
  table.add("settings", settings);
  table.add("ip", ip);
  table.add("ls", ls);
  table.add("stat", stat_command);
  table.add("reboot", reboot);
}

} // namespace kavro::phonesim
