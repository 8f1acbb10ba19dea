#pragma once

// kavro-invoke as a child of a test: the program's commands through the real bridge, with a data
// folder of the test's own. The executable is linked (or copied) into the test's folder first,
// with the packaged tools beside it, so that it places its runtime root under XDG_DATA_HOME and
// not in the development checkout. Its standard error goes to kavro-invoke.log in that folder.

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/peer_start.hpp"
#include "tests/support/waiting.hpp"

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kavro::testing {

class InvokeRunner {
public:
  // `home`: the folder that becomes HOME, XDG_DATA_HOME and XDG_CONFIG_HOME's parent.
  explicit InvokeRunner(const std::filesystem::path& home) : log_(home / "kavro-invoke.log") {
    const std::filesystem::path program = prepared_program(home / "bin");
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      if (!text.starts_with("HOME=") && !text.starts_with("XDG_DATA_HOME=") &&
          !text.starts_with("XDG_CONFIG_HOME="))
        variables.emplace_back(text);
    }
    variables.push_back("HOME=" + home.string());
    variables.push_back("XDG_DATA_HOME=" + (home / "data").string());
    variables.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    const StartedPeer started = start_peer({.argv = {program.string()},
                                            .environment = std::move(variables),
                                            .input_pipe = true,
                                            .output_pipe = true,
                                            .log = log_});
    pid_ = started.pid;
    input_ = ::fdopen(started.input, "w");
    output_ = ::fdopen(started.output, "r");
  }
  InvokeRunner(const InvokeRunner&) = delete;
  InvokeRunner& operator=(const InvokeRunner&) = delete;
  ~InvokeRunner() {
    if (input_ != nullptr)
      std::fclose(input_);
    if (pid_ > 0) {
      int status = 0;
      if (!exited_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    if (output_ != nullptr)
      std::fclose(output_);
  }

  // Sends the command and reads lines up to its reply; the events seen meanwhile are kept.
  json::Value call(std::string_view command, const json::Value& args) {
    return reply_to(send(command, args));
  }

  // Sends the command without waiting for its reply, as the page sends commands back to back;
  // the id to wait for with reply_to().
  int send(std::string_view command, const json::Value& args) {
    const int id = ++last_id_;
    const std::string line =
        json::write_compact(json::Value{{"id", id}, {"command", command}, {"args", args}});
    std::fputs((line + "\n").c_str(), input_);
    std::fflush(input_);
    return id;
  }

  // Reads lines up to the reply to `id`; the events seen meanwhile are kept.
  json::Value reply_to(int id) {
    for (;;) {
      json::Value read = next_reply();
      if (!read.contains("id") || read["id"] == id)
        return read;
      ADD_FAILURE() << "unexpected line " << json::write_compact(read);
    }
  }

  // The next reply to any command, in the order the replies arrive; the events seen meanwhile
  // are kept. A failed reply when the runner has ended.
  json::Value next_reply() {
    for (;;) {
      json::Value read = next_line();
      if (read.is_null())
        return json::Value{{"ok", false},
                           {"value", "kavro-invoke ended; its log:" + log_tail(log_)}};
      if (read.contains("event")) {
        events_.push_back(std::move(read));
        continue;
      }
      if (read.contains("id"))
        return read;
      ADD_FAILURE() << "unexpected line " << json::write_compact(read);
    }
  }

  // The next file dialog, open or save, chooses `path`, or is cancelled for none.
  void answer_file_dialog(const std::optional<std::string>& path) {
    const json::Value answer = path ? json::Value(*path) : json::Value(nullptr);
    const std::string line = json::write_compact(json::Value{{"dialog", answer}});
    std::fputs((line + "\n").c_str(), input_);
    std::fflush(input_);
  }

  // The events received so far, taken.
  std::vector<json::Value> take_events() { return std::exchange(events_, {}); }

  pid_t pid() const { return pid_; }

  // Closes the input and waits for the runner's end, reading what it still writes; its exit
  // status, or -1 when it has not ended within the hang limit (it is then killed).
  int finish() {
    std::fclose(input_);
    input_ = nullptr;
    // Read on a thread of its own: a runner that hangs in its exit still holds the output open.
    std::thread drain([this] {
      while (!next_line().is_null()) {
      }
    });
    int status = 0;
    const bool ended =
        eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, kHang, 10ms);
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    drain.join();
    exited_ = true;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

private:
  static std::filesystem::path prepared_program(const std::filesystem::path& folder) {
    const std::filesystem::path built = binary_dir() / "src/app";
    std::filesystem::create_directories(folder);
    const std::filesystem::path program = folder / "kavro-invoke";
    if (!std::filesystem::exists(program)) {
      std::error_code linked;
      std::filesystem::create_hard_link(built / "kavro-invoke", program, linked);
      if (linked)
        std::filesystem::copy_file(built / "kavro-invoke", program);
      std::filesystem::create_directory_symlink(built / "vendor", folder / "vendor");
    }
    return program;
  }

  json::Value next_line() {
    std::string line;
    char chunk[4096];
    while (std::fgets(chunk, sizeof chunk, output_) != nullptr) {
      line += chunk;
      if (line.ends_with('\n'))
        break;
    }
    if (line.empty())
      return nullptr;
    auto parsed = json::parse(line);
    EXPECT_TRUE(parsed.has_value()) << line;
    return parsed ? std::move(*parsed) : json::Value(nullptr);
  }

  std::filesystem::path log_;
  pid_t pid_ = -1;
  bool exited_ = false;
  FILE* input_ = nullptr;
  FILE* output_ = nullptr;
  int last_id_ = 0;
  std::vector<json::Value> events_;
};

} // namespace kavro::testing
