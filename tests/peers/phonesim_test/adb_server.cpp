/*
 * Runs programs as child processes and, on top of that, keeps a private adb server for tests. A
 * run gathers both output streams until they close or the time is up, then reaps the child.
 * Starting the server makes a temporary folder, points the adb variables into it, launches the
 * process and polls its port until it answers. Client commands reuse the same environment and
 * port, so they reach that server with the same home folder.
 */
#include "tests/peers/phonesim_test/adb_server.hpp"

#include "tests/peers/phonesim/adb_host.hpp"
#include "tests/support/peer_start.hpp"
#include "tests/support/waiting.hpp"

#include <array>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kavro::phonesim::testing {
namespace {

constexpr auto kServerStartLimit = kavro::testing::kGenerousLimit;

// The result borrows the strings' buffers, so the texts must outlive it and stay unchanged. The
// closing null is how posix_spawn finds the end of the list.
std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const auto& text : texts) {
    out.push_back(const_cast<char*>(text.c_str()));
  }
  out.push_back(nullptr);
  return out;
}

// Starts a child with stdin from /dev/null and the given descriptors as stdout and stderr.
int spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out,
          int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The pipes are close-on-exec, but a duplicated descriptor is not, so the child keeps them only
  // as its stdout and stderr.
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  auto args = pointers(argv);
  auto vars = pointers(env);
  pid_t pid = -1;
  const int failed =
      posix_spawn(&pid, argv.front().c_str(), &actions, nullptr, args.data(), vars.data());
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

int wait_status(int pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal maps to 128 plus its number, as shells do: SIGKILL is 9 and gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The current environment with the adb-related variables pointing into `folder`.
std::vector<std::string> adb_environment(const std::filesystem::path& folder) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto name = text.substr(0, text.find('='));
    // Inherited values are dropped so that the ones added below are the only entries of their
    // name. ANDROID_SERIAL and ADB_SERVER_SOCKET are not added back, which leaves the choice of
    // phone and server to the command line.
    if (name != "HOME" && name != "ANDROID_SDK_HOME" && name != "ANDROID_USER_HOME" &&
        name != "ADB_VENDOR_KEYS" && name != "ANDROID_SERIAL" && name != "ADB_SERVER_SOCKET") {
      env.emplace_back(text);
    }
  }
  env.push_back("HOME=" + folder.string());
  env.push_back("ANDROID_SDK_HOME=" + folder.string());
  env.push_back("ANDROID_USER_HOME=" + (folder / ".android").string());
  env.push_back("ADB_VENDOR_KEYS=" + (folder / "vendor-keys").string());
  return env;
}

} // namespace

RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      std::chrono::milliseconds timeout) {
  RunResult result;
  std::array<int, 2> out{-1, -1};
  std::array<int, 2> err{-1, -1};
  if (::pipe2(out.data(), O_CLOEXEC) != 0 || ::pipe2(err.data(), O_CLOEXEC) != 0) {
    return result;
  }
  const int pid = spawn(argv, env, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  // The parent's copies of the write ends are closed by now; as long as it held them, the reads
  // would never see end of file.
  std::array<pollfd, 2> fds{pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Counts the streams not yet at end of file. After a failed spawn it starts at 0, so the loop is
  // skipped and exit_code stays -1.
  int open = pid > 0 ? 2 : 0;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The limit covers the whole run, not each wait. Output read so far is kept, and the killed
    // child is still reaped below.
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      std::array<char, 4096> buffer{};
      const auto n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so a finished stream no longer wakes the loop, and
        // the cleanup below does not close it twice.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) {
      ::close(fd.fd);
    }
  }
  if (pid > 0) {
    result.exit_code = wait_status(pid);
  }
  return result;
}

Result<std::unique_ptr<AdbServer>> AdbServer::start() {
  std::string pattern = (std::filesystem::temp_directory_path() / "phonesim-adb-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail("cannot make the adb server's folder");
  }
  // mkdtemp has replaced the X's in the pattern in place, so the path can be taken only after it.
  std::filesystem::path folder(pattern);
  std::filesystem::create_directories(folder / "vendor-keys");
  // From here the object owns the folder, so each failing return below removes it through the
  // destructor, and kills the process if it was started.
  std::unique_ptr<AdbServer> server(new AdbServer(folder, adb_environment(folder)));
  try {
    server->pid_ = kavro::testing::start_peer(
                       {.argv = {kAdb, "-L", "tcp:" + std::to_string(kPort), "server", "nodaemon"},
                        .environment = server->env_,
                        .log = folder / "server.log"})
                       .pid;
  } catch (const std::runtime_error& failure) {
    return fail(std::string("cannot start the adb server: ") + failure.what());
  }
  const auto deadline = std::chrono::steady_clock::now() + kServerStartLimit;
  // A started process may not be listening yet, so the version request is repeated until it gets a
  // reply.
  while (!host_request(kPort, "host:version", std::chrono::seconds(1))) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("the adb server did not come up");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return server;
}

AdbServer::~AdbServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    // Reaping first makes sure the process is gone before its folder is deleted.
    wait_status(pid_);
  }
  // The overload with an error code reports failure without throwing, which matters in a
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

RunResult AdbServer::adb(const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout) const {
  std::vector<std::string> argv{kAdb, "-P", std::to_string(kPort)};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, env_, timeout);
}

} // namespace kavro::phonesim::testing
