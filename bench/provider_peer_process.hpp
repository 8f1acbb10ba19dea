#pragma once

// The provider peer (tests/peers/provider_peer) as a child of a benchmark: started with a script
// and listening arguments, waited for until it listens, killed when dropped.

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kavro::bench {

class ProviderPeerProcess {
public:
  ProviderPeerProcess(const std::filesystem::path& script, std::vector<std::string> extra) {
    const std::string self = std::filesystem::canonical("/proc/self/exe").parent_path().string();
    std::vector<std::string> args = {self + "/../tests/peers/provider_peer", "--script",
                                     script.string(), "--record", "/dev/null"};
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
