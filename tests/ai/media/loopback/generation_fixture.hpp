/*
 * Builds the state a generation command needs in real stores, runs the command on a runtime of its
 * own, and gives tests ways to read back what was left on disk, in the log and in the reply. The
 * constructor saves the project and fills the settings; register_commands must follow before start
 * or call can reach a command. Connections go through store, and their ids then go into the
 * argument builders. `made` keeps the project as first saved, so the effects of a command are seen
 * through stored, document and files_in.
 */
#pragma once

// What the generation tests share: a project with two scenes saved under the test's own root,
// connections stored with a canary key and pointed at a provider peer on loopback, and the
// generation commands called through the dispatcher as the front end calls them.

#include "ai/commands/detail/generation_commands.hpp"
#include "ai/records/ai_project.hpp"
#include "ai/records/provider_profile.hpp"
#include "ai/studio/project_store.hpp"
#include "ai/studio/provider_store.hpp"
#include "core/async/runtime.hpp"
#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "core/json/writer.hpp"
#include "core/text/ascii.hpp"
#include "core/text/base64.hpp"
#include "tests/ai/studio/ai_service_fixture.hpp"
#include "tests/ai/transport/net/provider_fixture.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/fake_app_handle.hpp"
#include "tests/support/waiting.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace kavro::ai::testing {

namespace stdfs = std::filesystem;

// The key every stored connection carries; it must never reach a file, a reply or a log.
inline constexpr std::string_view kCanaryKey = "sk-canary-7f3a9c";

// The eight bytes of the PNG signature and a little more.
inline std::string png_bytes(std::size_t size = 64) {
  std::string bytes = "\x89PNG\r\n\x1a\n";
  // The larger of the two sizes is used, so a small `size` never cuts the signature: png_bytes(8)
  // is the bare signature, png_bytes(40) adds 32 filler bytes.
  bytes.resize(std::max<std::size_t>(size, bytes.size()), 'p');
  return bytes;
}

// Four leading JPEG bytes and 60 of filler, 64 in all. It can be recognised by its start but holds
// no decodable picture.
inline std::string jpeg_bytes() {
  return std::string("\xFF\xD8\xFF\xE0", 4) + std::string(60, 'j');
}

class GenerationFixture : public AiServiceFixture, public PeerRoutes {
protected:
  GenerationFixture() {
    made = project(
        {scene(Uuid::new_v4().to_string(), 0, 20), scene(Uuid::new_v4().to_string(), 1, 6)});
    // Set so that a test can see a newly generated asset clear the finished video.
    made.final_video_path = "/renders/final.mp4";
    EXPECT_TRUE(save_project(made, environment));
    // The generous limits keep a slow machine from failing a test, while the millisecond timings
    // below keep polling tests short.
    settings.transport.connect_timeout = kavro::testing::kGenerousLimit;
    settings.transport.total_timeout = kavro::testing::kGenerousLimit;
    settings.async_timing.default_poll_interval = std::chrono::milliseconds(5);
    settings.async_timing.mapping_second = std::chrono::milliseconds(1);
    // The callback holds its own share of the line store, so a copy of it kept elsewhere stays
    // valid after the fixture is gone.
    settings.log = [lines = log_lines](std::string_view line) { lines->add(std::string(line)); };
  }

  // Separate from the constructor, which leaves a derived fixture room to change `settings` or
  // `environment` first. ASSERT_TRUE returns from this helper alone, not from its caller.
  void register_commands() {
    ASSERT_TRUE(register_generation_commands(commands, environment, settings));
  }

  // A program folder whose packaged FFmpeg is a stand-in with `ffprobe` as its probe, made the
  // environment's; answers the folder of the two.
  stdfs::path use_fake_probe(const std::string& ffprobe) {
    const stdfs::path tools = temp / "program/vendor/ffmpeg";
    stdfs::create_directories(tools);
    // Left empty, since only the probe beside it gets content and the execute bit.
    kavro::testing::write_file(tools / "ffmpeg", "");
    kavro::testing::write_file(tools / "ffprobe", ffprobe);
    ::chmod((tools / "ffprobe").c_str(), 0755);
    environment.program_folder = temp / "program";
    return tools;
  }

  // Refers into `made` and does not check `index`; the constructor creates scenes 0 and 1.
  const std::string& scene_id(std::size_t index = 0) const { return made.scenes[index].id; }

  // A connection of `protocol` at the peer's "/api" (or `path`), local AI allowed, stored with
  // the canary key.
  ProviderProfile stored_connection(const ProviderPeer& peer, std::string protocol,
                                    std::vector<std::string> capabilities,
                                    json::Value metadata = json::Value::object(),
                                    std::string path = "/api") {
    ProviderProfile profile;
    // A fresh id on each call lets several connections share one peer.
    profile.id = Uuid::new_v4().to_string();
    // The name has to be built before the next line moves `protocol` away.
    profile.name = "Peer " + protocol;
    profile.protocol = std::move(protocol);
    profile.base_url = "http://127.0.0.1:" + peer.port() + path;
    profile.text_model = "text-model";
    profile.image_model = "gpt-image-2";
    profile.speech_model = "speech-model";
    profile.capabilities = std::move(capabilities);
    // Written after the caller's metadata is received, so it overrides any value given there.
    // `metadata` must be an object.
    metadata["allowLocalAi"] = true;
    profile.model_metadata = std::move(metadata);
    return store(std::move(profile));
  }

  // Storing a changed profile under the same id updates that connection, which is how tests switch
  // its model or address. The result is the profile passed in, not one read back.
  ProviderProfile store(ProviderProfile profile) {
    auto saved = save_provider_profile(profile, kCanaryKey, environment);
    EXPECT_TRUE(saved.has_value()) << (saved ? "" : saved.error().message);
    return profile;
  }

  // Returns at once with a future, so a test can act while the command is still running; call is
  // the blocking form.
  std::future<shell::Reply> start(const std::string& command, const json::Value& args) {
    return kavro::testing::start_command(commands, app, runtime, lane, command,
                                         json::write_compact(args));
  }

  shell::Reply call(const std::string& command, const json::Value& args) {
    return start(command, args).get();
  }

  // The default job id is evaluated on each call, so repeated calls are separate jobs. The scene
  // is the first one; a test that needs another value overwrites the key in the returned object.
  json::Value image_args(const ProviderProfile& connection, std::string prompt = "a red fox",
                         std::string job_id = Uuid::new_v4().to_string()) const {
    return {{"jobId", std::move(job_id)},
            {"projectId", made.id},
            {"sceneId", scene_id()},
            {"providerId", connection.id},
            {"prompt", std::move(prompt)}};
  }

  json::Value speech_args(const ProviderProfile& connection, std::string text = "你好，世界",
                          std::string voice = "nova",
                          std::string job_id = Uuid::new_v4().to_string()) const {
    return {{"jobId", std::move(job_id)},  {"projectId", made.id},    {"sceneId", scene_id()},
            {"providerId", connection.id}, {"text", std::move(text)}, {"voice", std::move(voice)}};
  }

  // The error text of a failed reply, or "<ok>".
  static std::string error_of(const shell::Reply& reply) {
    auto value = json::parse(reply.json);
    // A failed reply that does not carry a JSON string also gives "<ok>", so a comparison with an
    // expected message fails instead of throwing.
    return reply.ok || !value || !value->is_string() ? "<ok>" : value->get<std::string>();
  }

  // The checks are not fatal: after a failure the test goes on with an empty revision.
  static AssetRevision revision_of(const shell::Reply& reply) {
    EXPECT_TRUE(reply.ok) << reply.json;
    auto revision = json::read_record<AssetRevision>(reply.json);
    EXPECT_TRUE(revision.has_value()) << reply.json;
    return revision ? *revision : AssetRevision{};
  }

  AiProject stored() const { return load_project(made.id, environment).value(); }
  std::string document() const { return kavro::testing::read_file(document_of(made.id)); }

  std::vector<stdfs::path> files_in(std::string_view folder) const {
    std::vector<stdfs::path> found;
    const stdfs::path where = folder_of(made.id) / std::string(folder);
    // A folder that was never created counts as empty; iterating it would throw. The order of the
    // entries is unspecified, so compare counts or sort first.
    if (!stdfs::exists(where))
      return found;
    for (const auto& entry : stdfs::directory_iterator(where))
      found.push_back(entry.path());
    return found;
  }

  // Every file below the runtime root, every log line and `replies` are free of the key.
  void expect_no_canary(const std::vector<std::string>& replies = {}) const {
    for (const auto& entry : stdfs::recursive_directory_iterator(root())) {
      if (entry.is_regular_file()) {
        EXPECT_EQ(kavro::testing::read_file(entry.path()).find(kCanaryKey), std::string::npos)
            << entry.path();
      }
    }
    for (const std::string& line : log_lines->all())
      EXPECT_EQ(line.find(kCanaryKey), std::string::npos) << line;
    for (const std::string& reply : replies)
      EXPECT_EQ(reply.find(kCanaryKey), std::string::npos) << reply;
  }

  // The bytes need not be a picture: tests also pass GIF text or nothing at all to reach the later
  // checks.
  static std::string b64_json_reply(std::string_view bytes) {
    return json::write_compact(
        json::Value{{"data", json::Value::array({{{"b64_json", text::encode_base64(bytes)}}})}});
  }

  static std::string header_of(const json::Value& record, std::string_view name) {
    return recorded_header(record, name);
  }

  // Log lines may arrive from runtime threads while the test reads them, hence the lock on both
  // sides.
  class Lines {
  public:
    void add(std::string line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    }
    // Returns a copy, so the caller can walk the lines without holding the lock.
    std::vector<std::string> all() const {
      std::lock_guard lock(mutex_);
      return lines_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
  };

  std::shared_ptr<Lines> log_lines = std::make_shared<Lines>();
  MediaGenerationSettings settings;
  shell::CommandRegistry commands;
  kavro::testing::FakeAppHandle app;
  // Members are destroyed in reverse order, so the runtime goes before the app handle, commands
  // and settings declared above it.
  async::Runtime runtime{{.threads = 2, .blocking_threads = 2}};
  shell::SerialLane lane;
  AiProject made;
};

} // namespace kavro::ai::testing
