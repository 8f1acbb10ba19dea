// "exec:COMMAND": a raw stream whose input the command reads. The package manager's streamed
// install is emulated: `cmd package install [--user U] [-r] -S SIZE` reads SIZE bytes and takes
// the package from the APK's first line ("package:NAME launcher:ACTIVITY"; without a launcher
// word the app has no launcher entry).

#include "core/crypto.hpp"
#include "core/text/decimal.hpp"
#include "tests/peers/phonesim/commands.hpp"
#include "tests/peers/phonesim/phone.hpp"
#include "tests/peers/phonesim/services.hpp"
#include "tests/peers/phonesim/shell_words.hpp"
#include "tests/peers/phonesim/transport.hpp"

#include <fmt/format.h>
#include <set>

namespace kavro::phonesim {
namespace {

struct InstallRequest {
  std::uint64_t size = 0;
  std::optional<std::uint32_t> user;
};

std::optional<InstallRequest> install_request(const std::vector<std::string>& args) {
  if (args.size() < 5 || args[0] != "cmd" || args[1] != "package" || args[2] != "install")
    return std::nullopt;
  InstallRequest request;
  bool sized = false;
  for (std::size_t i = 3; i < args.size(); ++i) {
    if (args[i] == "-r")
      continue;
    if (args[i] == "-S" && i + 1 < args.size()) {
      const auto size = text::parse_decimal_u64(args[++i]);
      if (!size)
        return std::nullopt;
      request.size = *size;
      sized = true;
      continue;
    }
    if (args[i] == "--user" && i + 1 < args.size()) {
      request.user = parse_user_id(args[++i]);
      if (!request.user)
        return std::nullopt;
      continue;
    }
    return std::nullopt;
  }
  if (!sized)
    return std::nullopt;
  return request;
}

// The package the APK names, installed under a fresh path (or the old one with the knob) for the
// user the request names, or for every user without one.
std::string install(Phone& phone, const std::string& apk, std::optional<std::uint32_t> user) {
  const auto line = apk.substr(0, apk.find('\n'));
  std::optional<std::string> name;
  std::optional<std::string> launcher;
  for (const auto& word : split_shell_words(line).value_or(ShellWords{}).args) {
    if (word.starts_with("package:"))
      name = word.substr(8);
    else if (word.starts_with("launcher:"))
      launcher = word.substr(9);
  }
  if (!name || name->empty())
    return "Failure [INSTALL_PARSE_FAILED_NOT_APK: Failed to parse]\n";
  const std::lock_guard lock(phone.mutex);
  auto& packages = phone.config.packages;
  const auto existing = packages.find(*name);
  const int install = ++phone.installs;
  std::string path = fmt::format("/data/app/~~{}==/{}-{}==/base.apk", install, *name, install * 7);
  if (existing != packages.end() && phone.config.install_keeps_path)
    path = existing->second.apk_path;
  std::set<std::uint32_t> users;
  if (user && existing != packages.end() && !existing->second.users.empty())
    users = existing->second.users;
  if (user && (existing == packages.end() || !users.empty()))
    users.insert(*user);
  packages[*name] = Package{path, launcher, std::move(users)};
  return "Success\n";
}

} // namespace

std::optional<ServiceStart> exec_service(Phone& phone, std::string_view command) {
  auto words = split_shell_words(command);
  if (!words)
    return std::nullopt;
  const auto request = install_request(words->args);
  if (!request)
    return std::nullopt;
  const std::uint64_t size = request->size;
  const auto user = request->user;
  return [&phone, size, user](const std::shared_ptr<Stream>& stream, Transport&) {
    auto received = std::make_shared<std::string>();
    std::weak_ptr<Stream> weak = stream;
    stream->on_data = [&phone, size, user, received, weak](std::string data) {
      auto open = weak.lock();
      if (!open || received->size() >= size)
        return;
      received->append(data);
      if (received->size() < size)
        return;
      received->resize(size);
      const std::string answer = install(phone, *received, user);
      phone.note([&](Record& record) {
        record.installs.push_back(InstallRecord{user, size, crypto::sha256_hex(*received), answer});
      });
      open->write(answer);
      open->close();
    };
    if (size == 0) {
      stream->write("Failure [INSTALL_FAILED_INVALID_APK]\n");
      stream->close();
    }
  };
}

} // namespace kavro::phonesim
