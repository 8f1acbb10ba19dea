#pragma once

// What the benchmarks of the host's streaming against the phone program set up alike: the
// packaged adb folder with its endpoint, the private server and a stand-in server file, host
// events left out of what is measured, viewer programs and the shard sessions that serve them
// as the program serves a "shard_offer", and the phones' captures, the viewers and the phone
// program ended at the end.

#include "adb/supervision.hpp"
#include "core/async/mpsc.hpp"
#include "core/async/task.hpp"
#include "core/fs/unique_fd.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/process/spawn.hpp"
#include "core/uuid.hpp"
#include "host/capture/capture_registry.hpp"
#include "host/capture/host_runtime.hpp"
#include "host/signaling/detail/shard_session.hpp"
#include "host/signaling/signaling_connection.hpp"
#include "private_server_phone.hpp"
#include "run_to_end.hpp"
#include "shell/host_events.hpp"
#include "tests/host/capture/simulator/capture_programs.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/program_lines.hpp"
#include "tests/support/test_private_adb.hpp"
#include "webrtc/shard_peer.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::bench {

// Makes the mirroring endpoint into the three paths and starts the private server; the error
// text, empty on success.
inline std::string start_mirroring_server(std::filesystem::path& folder, std::filesystem::path& adb,
                                          std::filesystem::path& server_file) {
  if (auto error = make_mirroring_endpoint(folder, adb, server_file); !error.empty())
    return error;
  if (auto started = run_to_end(adb::ensure_private_adb_server(kavro::testing::test_private_adb()));
      !started)
    return started.error().message;
  return {};
}

// Host events are not what is measured.
inline const shell::HostEventLog quiet_events = [](std::string_view, const json::Value&) {};

// Ends every phone's capture, then the phone program (by SIGTERM, which has it write its log).
inline void stop_phones(const host::HostRuntime& runtime, host::testing::PhoneProgram& program) {
  for (const auto& serial : program.serials) {
    (void)run_to_end(
        [](host::HostRuntime runtime, std::string serial) -> boost::asio::awaitable<bool> {
          co_await host::stop_device_captures(std::move(runtime), std::move(serial));
          co_return true;
        }(runtime, serial));
  }
  if (program.process.pid() <= 0)
    return;
  ::kill(program.process.pid(), SIGTERM);
  (void)program.process.wait();
}

// The phones' device ids, "phone-0" on, in the order of the phone program's serials.
inline std::vector<std::string> device_ids(std::size_t phones) {
  std::vector<std::string> devices;
  for (std::size_t i = 0; i < phones; ++i)
    devices.push_back("phone-" + std::to_string(i));
  return devices;
}

// A shard's phones as a "shard_offer" names them: each id with its serial, with control and
// upload allowed.
inline std::vector<host::ShardDevice> shard_devices(const std::vector<std::string>& devices,
                                                    const std::vector<std::string>& serials) {
  std::vector<host::ShardDevice> shard;
  for (std::size_t i = 0; i < devices.size(); ++i)
    shard.push_back({devices[i], serials[i], true, true});
  return shard;
}

// One viewer program; `shard` is the host's shard peer for it when this process answers the
// offer itself, and stays empty when a shard session does.
struct Viewer {
  process::Child process;
  fs::UniqueFd in;
  fs::UniqueFd out;
  std::shared_ptr<webrtc::ShardPeer> shard;
};

// A viewer that decodes a frame of every section, stays connected until its input ends, and
// gives up on decoding after `decode_limit`.
inline std::vector<std::string> decoding_viewer_arguments(std::size_t sections,
                                                          std::chrono::milliseconds decode_limit) {
  return {"--video-sections",
          std::to_string(sections),
          "--frames",
          "1",
          "--record-ms",
          std::to_string(decode_limit.count()),
          "--connect-ms",
          std::to_string(kSetupLimit.count()),
          "--hold"};
}

// A viewer of a shard as a browser opens it: the shard's control and file channels beside its
// video sections, whose packets it counts without decoding them; it writes what it received after
// `record` and stays connected until its input ends.
inline std::vector<std::string> shard_viewer_arguments(std::size_t sections,
                                                       std::chrono::milliseconds record) {
  return {"--video-sections",
          std::to_string(sections),
          "--no-decode",
          "--channel",
          "zelt-shard-control-v1",
          "--channel",
          "zelt-shard-file-v1",
          "--record-ms",
          std::to_string(record.count()),
          "--connect-ms",
          std::to_string(kSetupLimit.count()),
          "--hold"};
}

// Starts the viewer program with `arguments` and reads its offer into `offer`. The error text,
// empty on success.
inline std::string start_viewer_program(std::vector<std::string> arguments, Viewer& viewer,
                                        std::string& offer) {
  auto program = process::spawn(
      process::Command{.program = kavro::testing::binary_dir() / "tests/peers/viewer/viewer",
                       .args = std::move(arguments),
                       .stdin_mode = process::InputMode::pipe,
                       .stderr_mode = process::ErrorOutputMode::null});
  if (!program)
    return program.error().text();
  viewer.process = std::move(*program);
  viewer.in = viewer.process.take_stdin();
  viewer.out = viewer.process.take_stdout();
  offer = kavro::testing::read_output_line(viewer.out);
  return offer.empty() ? "the viewer made no offer" : "";
}

// Waits for the viewer's record: connected, and every track's `counter` ("packets",
// "framesDecoded") above 0. The error text, else empty.
inline std::string wait_record(Viewer& viewer, std::string_view counter) {
  const std::string line = kavro::testing::read_output_line(viewer.out);
  auto record = json::parse(line);
  if (!record || (*record)["connected"] != true)
    return "the viewer reported " + line;
  for (const auto& track : (*record)["tracks"]) {
    if (track[counter].get<std::size_t>() == 0)
      return "a track's " + std::string(counter) + " stayed at 0: " + line;
  }
  return {};
}

// Ends the viewer program: its input ends, which lets a holding viewer go, and one that does not
// leave within the setup limit is killed.
inline void end_viewer(Viewer& viewer) {
  viewer.in = {};
  (void)viewer.process.wait_for(kSetupLimit);
  (void)viewer.process.kill();
}

// A shard session's task and the messages it queues for the cloud.
struct ShardStream {
  std::optional<async::mpsc::Receiver<std::string>> outgoing;
  async::AbortOnDrop<void> task;
};

// The next message the session queued for the cloud, as JSON; null when the queue closed.
inline json::Value next_signal(ShardStream& stream) {
  auto text = run_to_end(stream.outgoing->recv());
  if (!text)
    return nullptr;
  auto parsed = json::parse(*text);
  return parsed ? *parsed : json::Value(nullptr);
}

// Serves the viewer's `offer` of `devices` as the program serves a "shard_offer": a shard
// session's stream (run_shard_stream) into `stream`, whose first message for the cloud, its
// answer, goes to the viewer. The error text, empty on success.
inline std::string start_shard_stream(const host::HostRuntime& runtime,
                                      const std::filesystem::path& adb,
                                      const std::filesystem::path& server_file, std::string offer,
                                      std::vector<host::ShardDevice> devices, Viewer& viewer,
                                      ShardStream& stream) {
  auto [writer, outgoing] = async::mpsc::channel<std::string>(host::kSignalingQueueCapacity);
  stream.outgoing.emplace(std::move(outgoing));
  stream.task = async::spawn(host::run_shard_stream(host::ShardSession{Uuid::new_v4(),
                                                                       std::move(offer),
                                                                       std::move(devices),
                                                                       {},
                                                                       runtime,
                                                                       adb,
                                                                       server_file,
                                                                       std::move(writer)},
                                                    host::ShardSessionOptions{}));
  const auto answer = next_signal(stream);
  if (!answer.is_object() || answer["type"] != "shard_answer")
    return "the session gave no answer: " + answer.dump();
  if (!kavro::testing::write_input_line(viewer.in, answer["sdp"].get<std::string>()))
    return "the viewer took no answer";
  return {};
}

} // namespace kavro::bench
