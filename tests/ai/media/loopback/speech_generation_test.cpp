/*
 * Drives the speech command against a scripted loopback provider and checks three sides of each
 * call: the answer, the project as stored, and the requests the provider recorded. Sample audio is
 * made once with FFmpeg and served as the provider's reply, so the real probe measures real media.
 * A test scripts its routes, stores one or more connections, calls the command, and then compares.
 * Routes that share an address are used up in the order listed, so the order of the calls has to
 * match. The last test calls the voice mapping directly, without a provider.
 */
#include "ai/media/detail/image_task.hpp"
#include "ai/media/detail/speech_requests.hpp"
#include "ai/media/detail/voice_duration.hpp"
#include "ai/media/speech_generation.hpp"
#include "tests/ai/media/loopback/generation_fixture.hpp"
#include "tests/ai/render/jobs/render_test_support.hpp"

#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <thread>

namespace kavro::ai {
namespace {

namespace stdfs = std::filesystem;

using testing::kCanaryKey;

// Voice-overs made once with the packaged FFmpeg: tones of a given length, a video without
// sound.
class VoiceFixtures {
public:
  // The local static is built on the first call and then shared, so FFmpeg runs once per process
  // however many tests ask for audio.
  static const VoiceFixtures& get() {
    static const VoiceFixtures made;
    return made;
  }
  // The name must be spelled exactly as in the constructor: "12.2" is found, while "12.20" would
  // make `at` throw.
  const std::string& audio(const std::string& name) const { return files_.at(name); }

private:
  VoiceFixtures() {
    // The text of the length is file name, FFmpeg argument and map key at once. The low sample
    // rate keeps the long tones small: 300.5 seconds are 2,404,000 samples.
    const auto tone = [&](const std::string& seconds) {
      const auto path = folder_ / (seconds + ".wav");
      render_testing::make_media(
          {"-f", "lavfi", "-i", "sine=sample_rate=8000:duration=" + seconds, path.string()});
      files_[seconds] = kavro::testing::read_file(path);
    };
    // The lengths sit around the rules under test: 24.5 has to be rounded up to whole seconds,
    // 300.0 is the longest tone accepted here, and 300.5 is refused.
    for (const char* seconds : {"12.2", "24.5", "300.0", "300.5"})
      tone(seconds);
    const auto video = folder_ / "silent.mp4";
    // The colour source yields pictures only, which gives a valid media file that has a duration
    // but no audio stream.
    render_testing::make_media({"-f", "lavfi", "-i", "color=red:size=64x64:rate=30:duration=1",
                                "-c:v", "libopenh264", video.string()});
    files_["video"] = kavro::testing::read_file(video);
  }
  kavro::testing::TempFolder folder_;
  std::map<std::string, std::string> files_;
};

// Runs the command with the packaged media tools in place, so that durations come from a real
// probe.
class AiSpeechGeneration : public testing::GenerationFixture {
protected:
  AiSpeechGeneration() {
    // Set before the commands are registered, so that they are registered with an environment that
    // already names the tools.
    environment.program_folder = kavro::testing::vendor_dir().parent_path();
    register_commands();
  }

  // Serves the fixture's WAV bytes as they are, although the request asks for mp3. What counts for
  // the result is what the probe finds in the file.
  static json::Value speech_route(const std::string& fixture) {
    return binary_route("POST", "/api/audio/speech", VoiceFixtures::get().audio(fixture));
  }
};

TEST_F(AiSpeechGeneration, a_voice_over_is_measured_and_lengthens_only_a_shorter_scene) {
  testing::ProviderPeer peer(
      temp.path(),
      json::Value::array({speech_route("12.2"), speech_route("24.5"), speech_route("300.0")}),
      {"127.0.0.1:0"});
  const ProviderProfile connection = stored_connection(peer, "openai-compatible", {"tts"});
  // Speaking the scene's own narration is the one case in which the stored text and the voice
  // still agree afterwards.
  const std::string narration = made.scenes[0].narration;
  struct Case {
    std::string text;
    std::uint32_t scene_seconds;
    bool stale;
  };
  // The cases build on one another, since they change the same stored scene. 12.2 seconds fit into
  // the 20 the scene has, 24.5 stretch it to 25, and 300.0 stretch it to 300. The stale flag
  // depends on the text alone: it is set when the spoken words differ from the narration and
  // cleared when they match.
  const Case cases[] = {{"第一段", 20, true}, {narration, 25, false}, {"第三段", 300, true}};
  std::vector<AssetRevision> revisions;
  for (const Case& c : cases) {
    const shell::Reply reply = call("ai_generate_speech", speech_args(connection, c.text));
    const AssetRevision revision = revision_of(reply);
    revisions.push_back(revision);
    EXPECT_EQ(revision.source_text, c.text);
    // The revision type is shared with pictures and videos; sound has no aspect ratio to record.
    EXPECT_FALSE(revision.aspect_ratio);
    const stdfs::path file = revision.path.text();
    EXPECT_EQ(file.parent_path(), folder_of(made.id) / "assets/audio");
    // The scene id leads the file name, so a file can be matched to its scene even without the
    // project document.
    EXPECT_TRUE(file.filename().string().starts_with(scene_id() + "-"));
    // The extension follows the requested format and not the content, which is WAV here.
    EXPECT_EQ(file.extension(), ".mp3");
    const AiProject after = stored();
    EXPECT_EQ(after.scenes[0].duration_seconds, c.scene_seconds) << c.text;
    EXPECT_EQ(after.scenes[0].narration_stale, c.stale) << c.text;
    EXPECT_EQ(after.scenes[0].audio_path, revision.path);
    EXPECT_EQ(after.scenes[0].audio_revision_id, revision.id);
    EXPECT_FALSE(after.final_video_path);
  }
  // Each new voice-over becomes the current one, while the earlier ones stay listed in the order
  // they were made.
  EXPECT_EQ(stored().scenes[0].audio_revisions, revisions);
  EXPECT_EQ(imports->files().size(), 3u);

  const auto records = peer.records();
  // Stops the test here when the count is off, because the lines below index into the records.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["target"], "/api/audio/speech");
  EXPECT_EQ(header_of(records[0], "Authorization"), "Bearer " + std::string(kCanaryKey));
  // Compared as text and not as parsed JSON, so an extra field or another key order fails as well.
  EXPECT_EQ(testing::ProviderPeer::body_of(records[0]),
            R"({"input":"第一段","model":"speech-model","response_format":"mp3","voice":"nova"})");
  expect_no_canary();
}

TEST_F(AiSpeechGeneration, audio_the_probe_refuses_stays_on_disk_and_the_scene_is_unchanged) {
  // One reply for each way to fail after the download: too long, no audio stream, and no media at
  // all. The fourth reply is empty.
  testing::ProviderPeer peer(
      temp.path(),
      json::Value::array({speech_route("300.5"), speech_route("video"),
                          binary_route("POST", "/api/audio/speech", "<html>quota</html>"),
                          route("POST", "/api/audio/speech", "")}),
      {"127.0.0.1:0"});
  const ProviderProfile connection = stored_connection(peer, "openai-compatible", {"tts"});
  // The raw document text is kept, so the comparison at the end catches a change to any field, not
  // only to the scene.
  const std::string before = document();
  EXPECT_EQ(error_of(call("ai_generate_speech", speech_args(connection))),
            kVoiceDurationOutOfRange);
  EXPECT_EQ(error_of(call("ai_generate_speech", speech_args(connection))),
            kVoiceWithoutAudioStream);
  EXPECT_EQ(error_of(call("ai_generate_speech", speech_args(connection))), kProviderAudioInvalid);
  // The three refused replies were written before the probe judged them, and a refusal does not
  // delete them.
  EXPECT_EQ(files_in("assets/audio").size(), 3u);
  // An empty body is refused before anything is written.
  EXPECT_EQ(error_of(call("ai_generate_speech", speech_args(connection))), kSpeechEmptyAudio);
  EXPECT_EQ(files_in("assets/audio").size(), 3u);
  EXPECT_EQ(document(), before);
  // Only a voice-over that passed the probe is imported.
  EXPECT_TRUE(imports->files().empty());
}

TEST_F(AiSpeechGeneration, inputs_and_the_connection_are_checked_before_any_request) {
  // The provider's refusal repeats the key, as a careless service might, to show that it is cut
  // out before the text reaches the user.
  const std::string echo = "denied " + std::string(kCanaryKey);
  // A single route is enough: the refused inputs must not use it up, so it is still there for the
  // one valid call at the end.
  testing::ProviderPeer peer(temp.path(),
                             json::Value::array({route("POST", "/api/audio/speech", echo, 401)}),
                             {"127.0.0.1:0"});
  const ProviderProfile speech = stored_connection(peer, "openai-compatible", {"tts"});
  const ProviderProfile image_only = stored_connection(peer, "openai-compatible", {"image"});
  // Refused for the same reason as the connection above: "tts" is not among its capabilities.
  const ProviderProfile gemini = stored_connection(peer, "gemini", {"image"});
  // 4096 characters of three bytes each are 12288 bytes, so a limit counted in bytes would refuse
  // this text.
  std::string longest;
  for (int i = 0; i < 4096; ++i)
    longest += "字";
  // Starts from valid arguments and replaces one field, so each case can fail for that field only.
  const auto with = [&](std::string key, std::string value) {
    json::Value args = speech_args(speech);
    args[key] = std::move(value);
    return args;
  };
  // The padded text has 5 + 4090 + 5 = 4100 characters. It is refused although 4090 would remain
  // after trimming, so the length is taken before blanks are removed. The ideographic space U+3000
  // counts as blank too.
  const struct {
    json::Value args;
    std::string expected;
  } cases[] = {
      {with("text", longest + "x"), std::string(kSpeechInputInvalid)},
      {with("text", "     " + std::string(4090, 'a') + "     "), std::string(kSpeechInputInvalid)},
      {with("text", " \u3000\n"), std::string(kSpeechInputInvalid)},
      {with("jobId", "not-a-uuid"), std::string(kSpeechInputInvalid)},
      {with("sceneId", Uuid::new_v4().to_string()), "作品中找不到目标镜头"},
      {speech_args(image_only), std::string(kSpeechNotDeclared)},
      {speech_args(gemini), std::string(kSpeechNotDeclared)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(call("ai_generate_speech", c.args)), c.expected) << c.args.dump();
  EXPECT_TRUE(peer.records().empty());

  // 4096 characters pass and reach the provider, whose refusal is quoted without the key.
  const std::string refused = error_of(call("ai_generate_speech", with("text", longest)));
  EXPECT_EQ(refused, "配音服务 HTTP 401：denied [REDACTED]");
  // One record means that the 401 was final and the request was not repeated.
  EXPECT_EQ(peer.records().size(), 1u);
  EXPECT_TRUE(files_in("assets/audio").empty());
  expect_no_canary({refused});
}

TEST_F(AiSpeechGeneration, elevenlabs_takes_its_voice_from_the_connection_and_one_address) {
  // Two good replies and a failing one, all at the same address. The three base addresses below
  // must therefore all lead to it.
  testing::ProviderPeer peer(
      temp.path(),
      json::Value::array(
          {binary_route("POST", "/v1/text-to-speech/Voice_1-a", VoiceFixtures::get().audio("12.2")),
           binary_route("POST", "/v1/text-to-speech/Voice_1-a", VoiceFixtures::get().audio("12.2")),
           route("POST", "/v1/text-to-speech/Voice_1-a", "secret " + std::string(kCanaryKey),
                 500)}),
      {"127.0.0.1:0"});
  const json::Value voice = {{"voiceId", "Voice_1-a"}};
  const ProviderProfile with_v1 = stored_connection(peer, "elevenlabs", {"tts"}, voice, "/v1");
  const ProviderProfile with_slash = stored_connection(peer, "elevenlabs", {"tts"}, voice, "/v1/");
  const ProviderProfile bare = stored_connection(peer, "elevenlabs", {"tts"}, voice, "");
  const ProviderProfile no_voice = stored_connection(peer, "elevenlabs", {"tts"});
  // One byte over the limit, so the length is the only thing wrong with this id.
  const ProviderProfile long_voice = stored_connection(
      peer, "elevenlabs", {"tts"}, {{"voiceId", std::string(kMaxVoiceIdBytes + 1, 'v')}});
  // The dot is what differs in kind from the accepted id, which has letters, a digit, an
  // underscore and a hyphen.
  const ProviderProfile dotted =
      stored_connection(peer, "elevenlabs", {"tts"}, {{"voiceId", "voice.1"}});

  // The voice wished for in the call has no effect here; the recorded address still carries the
  // connection's voice id.
  EXPECT_TRUE(call("ai_generate_speech", speech_args(with_v1, "旁白", "onyx")).ok);
  EXPECT_TRUE(call("ai_generate_speech", speech_args(with_slash)).ok);
  // Of this failure only the status is passed on. The body, which holds the key, is left out
  // altogether.
  EXPECT_EQ(error_of(call("ai_generate_speech", speech_args(bare))), "配音服务 HTTP 500");
  EXPECT_EQ(error_of(call("ai_generate_speech", speech_args(no_voice))), kElevenLabsVoiceMissing);
  EXPECT_EQ(error_of(call("ai_generate_speech", speech_args(long_voice))), kElevenLabsVoiceInvalid);
  EXPECT_EQ(error_of(call("ai_generate_speech", speech_args(dotted))), kElevenLabsVoiceInvalid);

  const auto records = peer.records();
  // Three requests for six calls: the connections with a missing or malformed voice were refused
  // before sending.
  ASSERT_EQ(records.size(), 3u);
  for (const json::Value& record : records) {
    EXPECT_EQ(record["target"], "/v1/text-to-speech/Voice_1-a?output_format=mp3_44100_128");
    // This service takes the key in a header of its own and not as a bearer token.
    EXPECT_EQ(header_of(record, "xi-api-key"), kCanaryKey);
    EXPECT_EQ(header_of(record, "Accept"), "audio/mpeg");
  }
  // The body names no voice, because the voice is already part of the address.
  EXPECT_EQ(testing::ProviderPeer::body_of(records[0]),
            R"({"model_id":"speech-model","text":"旁白"})");
  expect_no_canary();
}

TEST_F(AiSpeechGeneration, mapped_and_asynchronous_connections_deliver_voice_overs_too) {
  const std::string voice = VoiceFixtures::get().audio("12.2");
  // The first route serves the mapped connection. The other three are the steps of one task:
  // submit, ask for the status, fetch the result.
  testing::ProviderPeer peer(
      temp.path(),
      json::Value::array({binary_route("POST", "/api/speak", voice),
                          route("POST", "/api/tasks", R"({"id":"v1"})"),
                          route("GET", "/api/tasks/v1", R"({"status":"completed"})"),
                          binary_route("GET", "/api/tasks/v1/result", voice)}),
      {"127.0.0.1:0"});
  const json::Value mapping = {{"method", "POST"},
                               {"endpoint", "/speak"},
                               {"auth", "bearer"},
                               {"responseType", "binary"},
                               {"body", {{"input", "${PROMPT}"}, {"model", "${MODEL}"}}}};
  const ProviderProfile custom =
      stored_connection(peer, "CUSTOM_HTTP_JSON", {"tts"}, {{"genericHttp", mapping}});
  // The returned profile is a local copy; the task settings added to it count only once it is
  // stored again below.
  ProviderProfile tasks = stored_connection(peer, "generic-media", {"tts"});
  // The id is read from the submit reply at /id, here "v1", and replaces {id} in both addresses.
  // The status reply holds no /url, so the audio has to come from the result endpoint, as raw
  // bytes.
  tasks.video_config = json::read_record<GenericVideoConfig>(
                           R"({"submitEndpoint":"tasks","statusEndpoint":"tasks/{id}",)"
                           R"("idPointer":"/id","statusPointer":"/status","resultPointer":"/url",)"
                           R"("resultEndpoint":"tasks/{id}/result","resultResponseType":"binary",)"
                           R"("modelField":"model","promptField":"text","ratioField":"ratio",)"
                           R"("durationField":"duration"})")
                           .value();
  store(tasks);

  EXPECT_TRUE(call("ai_generate_speech", speech_args(custom, "第一段")).ok);
  const AssetRevision last = revision_of(call("ai_generate_speech", speech_args(tasks, "第二段")));
  EXPECT_EQ(kavro::testing::read_file(last.path.text()), voice);
  EXPECT_EQ(stored().scenes[0].audio_revisions.size(), 2u);
  // The task record is found by scene and connection, and it is still on disk after the voice-over
  // was delivered.
  const auto record = image_task_file(folder_of(made.id), scene_id(), tasks.id);
  ASSERT_TRUE(record);
  EXPECT_EQ(read_image_task(kavro::testing::read_file(*record))->state, image_task_state::consumed);

  const auto records = peer.records();
  // One mapped request and three for the task: the first status already says completed, so there
  // is no second poll.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(json::parse(testing::ProviderPeer::body_of(records[0])).value(),
            (json::Value{{"input", "第一段"}, {"model", "speech-model"}}));
  // The voice-over model stands in for the image model of the task.
  const auto submitted = json::parse(testing::ProviderPeer::body_of(records[1])).value();
  EXPECT_EQ(submitted["model"], "speech-model");
  EXPECT_EQ(submitted["text"], "第二段");
  expect_no_canary();
}

TEST_F(AiSpeechGeneration, a_scene_deleted_while_the_voice_over_is_measured_keeps_only_the_file) {
  // An ffprobe that answers only once the test opens its gate.
  const stdfs::path tools = use_fake_probe("#!/bin/sh\nhere=$(dirname \"$0\")\n"
                                           "while [ ! -f \"$here/gate\" ]; do sleep 0.01; done\n"
                                           "cat \"$here/answer\"\n");
  kavro::testing::write_file(tools / "answer",
                             R"({"streams":[{"codec_type":"audio"}],"format":{"duration":"3.5"}})");
  // A second registry is needed because the fixture's constructor registered its commands before
  // the fake probe existed.
  shell::CommandRegistry gated;
  ASSERT_TRUE(register_generation_commands(gated, environment, settings));
  testing::ProviderPeer peer(temp.path(), json::Value::array({speech_route("12.2")}),
                             {"127.0.0.1:0"});
  const ProviderProfile connection = stored_connection(peer, "openai-compatible", {"tts"});

  // Runs in the background, since the test has to change the project while the command waits for
  // the probe.
  auto generation =
      kavro::testing::start_command(gated, app, runtime, lane, "ai_generate_speech",
                                    json::write_compact(speech_args(connection, "旁白")));
  // The file is written before the probe starts; then the scene goes.
  ASSERT_TRUE(async::testing::eventually([&] { return files_in("assets/audio").size() == 1; }));
  AiProject without = stored();
  without.scenes.erase(without.scenes.begin());
  ASSERT_TRUE(save_project(without, environment));
  // Taken after the deletion, so it shows whether the late result writes anything into the
  // document.
  const std::string before = document();
  // Must come after the save above; with the gate open earlier, the command could finish while the
  // scene still exists.
  kavro::testing::write_file(tools / "gate", "");

  EXPECT_EQ(error_of(generation.get()), "镜头已经被删除");
  EXPECT_EQ(document(), before);
  const auto kept = files_in("assets/audio");
  // The audio has already been produced by the provider, so it stays on disk even though no scene
  // refers to it.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kavro::testing::read_file(kept[0]), VoiceFixtures::get().audio("12.2"));
}

TEST(AiSpeechVoices, the_wish_maps_to_an_openai_voice) {
  // Known wishes match in any letter case, and the words for a female or male voice choose nova or
  // onyx. "Echo" is sent as written, while "NOVA" is lowered. A trailing blank prevents a match:
  // "nova " falls back to alloy, just like an unknown name or an empty wish.
  const struct {
    std::string wish;
    std::string sent;
  } cases[] = {{"NOVA", "nova"},       {"Young Female", "nova"}, {"温柔女声", "nova"},
               {"沉稳男声", "onyx"},   {"Onyx", "onyx"},         {"Echo", "Echo"},
               {"shimmer", "shimmer"}, {"alloy ", "alloy"},      {"", "alloy"},
               {"nova ", "alloy"},     {"whisper", "alloy"}};
  for (const auto& c : cases)
    EXPECT_EQ(openai_speech_voice(c.wish), c.sent) << c.wish;
}

} // namespace
} // namespace kavro::ai
