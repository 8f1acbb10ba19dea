#pragma once

// The real adb server for the simulator's own tests: started on the fixed port 5038 with a home
// folder of its own (fresh keys, no vendor keys), killed when the fixture goes.

#include "core/result.hpp"
#include "tests/support/waiting.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kavro::phonesim::testing {

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Runs a program with an argument vector and `env` (NAME=value) and collects its output; it is
// killed when `timeout` passes.
RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      std::chrono::milliseconds timeout);

class AdbServer {
public:
  static constexpr std::uint16_t kPort = 5038;
  static constexpr const char* kAdb = "/usr/bin/adb";

  static Result<std::unique_ptr<AdbServer>> start();
  ~AdbServer();
  AdbServer(const AdbServer&) = delete;
  AdbServer& operator=(const AdbServer&) = delete;

  // adb -P 5038 ARGS... with the server's home folder.
  RunResult adb(const std::vector<std::string>& args,
                std::chrono::milliseconds timeout = kavro::testing::kGenerousLimit) const;
  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

private:
  AdbServer(std::filesystem::path folder, std::vector<std::string> env)
      : folder_(std::move(folder)), env_(std::move(env)) {}

  std::filesystem::path folder_;
  std::vector<std::string> env_;
  int pid_ = -1;
};

} // namespace kavro::phonesim::testing
