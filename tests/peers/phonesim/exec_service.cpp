// "exec:COMMAND": a raw stream whose input the command reads. The package manager's streamed
// install is emulated: `cmd package install [--user U] [-r] -S SIZE` reads SIZE bytes and takes
// the package from the APK's first line ("package:NAME launcher:ACTIVITY"; without a launcher
// word the app has no launcher entry).

#include "peers/phonesim/phone.hpp"
#include "peers/phonesim/services.hpp"
#include "peers/phonesim/shell_words.hpp"
#include "peers/phonesim/transport.hpp"

#include <charconv>
#include <fmt/format.h>

namespace kavro::phonesim {
namespace {

struct InstallRequest {
  std::uint64_t size = 0;
};

std::optional<InstallRequest> install_request(const std::vector<std::string>& args) {
  if (args.size() < 5 || args[0] != "cmd" || args[1] != "package" || args[2] != "install")
    return std::nullopt;
  InstallRequest request;
  bool sized = false;
  for (std::size_t i = 3; i < args.size(); ++i) {
    if (args[i] == "-r")
      continue;
    if ((args[i] == "--user" || args[i] == "-S") && i + 1 < args.size()) {
      if (args[i] == "-S") {
        const auto& text = args[i + 1];
        const auto parsed = std::from_chars(text.data(), text.data() + text.size(), request.size);
        if (parsed.ec != std::errc{} || parsed.ptr != text.data() + text.size())
          return std::nullopt;
        sized = true;
      }
      ++i;
      continue;
    }
    return std::nullopt;
  }
  if (!sized)
    return std::nullopt;
  return request;
}

// The package the APK names, installed under a fresh path (or the old one with the knob).
std::string install(Phone& phone, const std::string& apk) {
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
  packages[*name] = Package{path, launcher};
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
  return [&phone, size](const std::shared_ptr<Stream>& stream, Transport&) {
    auto received = std::make_shared<std::string>();
    std::weak_ptr<Stream> weak = stream;
    stream->on_data = [&phone, size, received, weak](std::string data) {
      auto open = weak.lock();
      if (!open || received->size() >= size)
        return;
      received->append(data);
      if (received->size() < size)
        return;
      received->resize(size);
      open->write(install(phone, *received));
      open->close();
    };
    if (size == 0) {
      stream->write("Failure [INSTALL_FAILED_INVALID_APK]\n");
      stream->close();
    }
  };
}

} // namespace kavro::phonesim
