#pragma once

// The bench program's private adb server on 5038 with the phone simulator program as its one phone,
// for the benchmarks whose phone must be a process of its own (so that this process holds only
// its own side of what passes). Started once, at the first call; the program is killed at exit.

#include "adb/packaged_endpoint.hpp"
#include "adb/supervision.hpp"
#include "device/local_devices.hpp"
#include "private_server_phone.hpp"
#include "run_to_end.hpp"
#include "shell/runtime_root.hpp"
#include "tests/device/local_devices_support.hpp"
#include "tests/host/capture/simulator/capture_programs.hpp"
#include "tests/support/test_private_adb.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kavro::bench {

struct PhoneProgramServer {
  std::filesystem::path folder;
  std::filesystem::path adb;
  host::testing::PhoneProgram phone;
  std::string serial;
  std::string error; // empty when the phone is listed by the server
};

namespace detail {

inline void start_phone_program_server(PhoneProgramServer& s,
                                       std::vector<std::string> phone_arguments) {
  s.error = make_adb_folder(s.folder, s.adb);
  if (!s.error.empty())
    return;
  shell::runtime_root_slot().set(s.folder / "root");
  if (auto set = adb::initialize_packaged_adb_endpoint(s.folder / "root/adb", s.adb,
                                                       testing::test_private_adb());
      !set) {
    s.error = set.error().message;
    return;
  }
  if (auto started = run_to_end(adb::ensure_private_adb_server(testing::test_private_adb()));
      !started) {
    s.error = started.error().message;
    return;
  }
  s.phone = host::testing::start_phone_program(1, {}, std::move(phone_arguments));
  if (s.phone.serials.empty()) {
    s.error = "the phone did not come up: " + s.phone.error;
    return;
  }
  s.serial = s.phone.serials.front();
}

} // namespace detail

// `phone_arguments` go to the phone program; only the first call's count.
inline PhoneProgramServer& phone_program_server(std::vector<std::string> phone_arguments = {}) {
  static PhoneProgramServer* const instance = [&] {
    auto* started = new PhoneProgramServer();
    detail::start_phone_program_server(*started, std::move(phone_arguments));
    // The program outlives nothing of this process.
    if (!started->serial.empty())
      std::atexit([] { (void)instance->phone.process.kill(); });
    return started;
  }();
  return *instance;
}

// The phones the benchmarks' commands look ids up in.
inline const device::LocalDevices& bench_local_devices() {
  static const device::LocalDevices devices = device::testing::test_local_devices();
  return devices;
}

// The same server, its phone mapped as the local device "bench" of `bench_local_devices` (the
// toolbox's and the render send's benchmarks reach it by that id).
inline PhoneProgramServer& mapped_phone_program_server() {
  static PhoneProgramServer& instance = []() -> PhoneProgramServer& {
    PhoneProgramServer& started = phone_program_server();
    if (started.error.empty() &&
        !bench_local_devices().map().record_claimed_device("bench", started.serial))
      started.error = "the phone could not be mapped";
    return started;
  }();
  return instance;
}

} // namespace kavro::bench
