#pragma once

// What the benchmarks against the real adb server set up alike: the packaged adb folder, the
// bench program's private server on 5038, a simulated phone listed by it as a device with its
// transport registered, and the paired timing of our operation and the bare adb one it is held
// against.

#include "adb/packaged_endpoint.hpp"
#include "adb/private_adb.hpp"
#include "adb/supervision.hpp"
#include "adb/transport_registry.hpp"
#include "run_to_end.hpp"
#include "tests/peers/phonesim/adb_host.hpp"
#include "tests/peers/phonesim/phonesim.hpp"
#include "tests/peers/phonesim/scrcpy_server.hpp"
#include "tests/support/packaged_adb_folder.hpp"
#include "tests/support/test_private_adb.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kavro::bench {

// Makes the packaged adb folder into `folder` and `adb`; the error text, empty on success.
inline std::string make_adb_folder(std::filesystem::path& folder, std::filesystem::path& adb) {
  auto made = kavro::testing::make_packaged_adb_folder();
  folder = made.folder;
  adb = made.adb;
  return made.error;
}

// The packaged adb folder with a stand-in for the scrcpy server's file in it, and the bench
// program's packaged endpoint set to them; the error text, empty on success.
inline std::string make_mirroring_endpoint(std::filesystem::path& folder,
                                           std::filesystem::path& adb,
                                           std::filesystem::path& server_file) {
  if (auto error = make_adb_folder(folder, adb); !error.empty())
    return error;
  server_file = folder / "scrcpy-server";
  std::ofstream(server_file) << "a stand-in for the server jar";
  if (auto set = adb::initialize_packaged_adb_endpoint(folder / "adb", adb,
                                                       kavro::testing::test_private_adb());
      !set)
    return set.error().message;
  return {};
}

// The phone, started and registered with the private server; `prepare` runs before the
// registration (a service the phone must offer from its first connection).
struct RegisteredPhone {
  std::unique_ptr<phonesim::Device> phone;
  std::string serial;
  std::string error; // empty when the phone is listed as a device
};

// Starts the bench program's private server (the endpoint must be initialised) and one phone.
inline RegisteredPhone
start_private_server_and_phone(const std::function<void(phonesim::Device&)>& prepare = {}) {
  using namespace std::chrono_literals;
  RegisteredPhone out;
  if (auto started = run_to_end(adb::ensure_private_adb_server(kavro::testing::test_private_adb()));
      !started) {
    out.error = started.error().message;
    return out;
  }
  auto device = phonesim::Device::start();
  if (!device) {
    out.error = device.error().message;
    return out;
  }
  out.phone = std::move(*device);
  if (prepare)
    prepare(*out.phone);
  auto registered = out.phone->register_emulator(adb::kPrivateServerPort);
  if (!registered ||
      !phonesim::wait_for_device_state(adb::kPrivateServerPort, *registered, "device",
                                       kSetupLimit) ||
      !kavro::testing::test_private_adb().transports().register_device_transport(
          *registered, adb::kPrivateServerPort)) {
    out.error = "the phone did not come up";
    return out;
  }
  out.serial = *registered;
  return out;
}

// The packaged adb folder with its endpoint, the private server and one phone that runs the
// emulated scrcpy server, and a stand-in server file to start it from: what the control
// benchmarks run against. `error` is empty when all of it is up.
struct ScrcpyPhone {
  std::filesystem::path folder;
  std::filesystem::path adb;
  std::filesystem::path server_file;
  std::unique_ptr<phonesim::Device> phone;
  std::shared_ptr<phonesim::scrcpy::ScrcpyServer> server;
  std::string serial;
  std::string error;

  ScrcpyPhone() {
    error = make_mirroring_endpoint(folder, adb, server_file);
    if (!error.empty())
      return;
    auto registered = start_private_server_and_phone([&](phonesim::Device& device) {
      server = phonesim::scrcpy::ScrcpyServer::install(device);
    });
    phone = std::move(registered.phone);
    serial = registered.serial;
    error = registered.error;
  }
  ScrcpyPhone(const ScrcpyPhone&) = delete;
  ScrcpyPhone& operator=(const ScrcpyPhone&) = delete;
  ~ScrcpyPhone() {
    server.reset();
    phone.reset();
    std::error_code ignored;
    if (!folder.empty())
      std::filesystem::remove_all(folder, ignored);
  }

  // The packaged adb through the bench program's private adb, which the phone is registered on.
  adb::AdbTool adb_tool() const { return {&kavro::testing::test_private_adb(), adb}; }

  // Waits until the server has read `count` control messages; false after `limit`.
  bool wait_controls(std::size_t count, std::chrono::milliseconds limit) const {
    return server->wait_for([&](const auto& record) { return record.controls.size() >= count; },
                            limit);
  }
};

// Adds the wall time of `ours` and then of `bare` to the totals; each answers the error text,
// empty on success. False (the state skipped with that error) when one fails.
inline bool time_against_bare(benchmark::State& state, double& ours_seconds, double& bare_seconds,
                              const std::function<std::string()>& ours,
                              const std::function<std::string()>& bare) {
  const auto start = std::chrono::steady_clock::now();
  if (const std::string failed = ours(); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return false;
  }
  const auto middle = std::chrono::steady_clock::now();
  if (const std::string failed = bare(); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return false;
  }
  const auto end = std::chrono::steady_clock::now();
  ours_seconds += std::chrono::duration<double>(middle - start).count();
  bare_seconds += std::chrono::duration<double>(end - middle).count();
  return true;
}

} // namespace kavro::bench
