#pragma once

// The provider peer of the tests as a child of a benchmark: started from the build folder with a
// script and extra arguments, ready once it has printed its first listening line, killed and
// reaped when dropped.

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kavro::bench {

class ProviderPeerProcess {
public:
  ProviderPeerProcess(const std::filesystem::path& folder, std::string_view script,
                      std::vector<std::string> extra) {
    const std::string self = std::filesystem::canonical("/proc/self/exe").parent_path().string();
    const std::filesystem::path script_path = folder / "script.json";
    std::ofstream(script_path) << script;
    std::vector<std::string> args = {self + "/../tests/peers/provider_peer", "--script",
                                     script_path.string(), "--record", "/dev/null"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0)
      return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    FILE* lines = ::fdopen(out[0], "r");
    char line[128];
    (void)std::fgets(line, sizeof line, lines);
    std::fclose(lines);
  }
  ProviderPeerProcess(const ProviderPeerProcess&) = delete;
  ProviderPeerProcess& operator=(const ProviderPeerProcess&) = delete;
  ~ProviderPeerProcess() {
    if (pid_ <= 0)
      return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

private:
  pid_t pid_ = -1;
};

} // namespace kavro::bench
