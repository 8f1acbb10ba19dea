/*
 * Drives the video commands through InvokeRunner and checks their answers, their stage events and
 * what they leave on disk. Where a provider is involved, a scripted peer plays it: connection and
 * project are saved by command first, since the generate command names them by id alone, and the
 * peer's records then show what was really sent. The restart test ends one runner and starts a
 * second on the same home folder, so what the second one knows came from storage. The other tests
 * follow a finished clip into the asset library and an export through the save dialog.
 */
#include "ai/records/ai_project.hpp"
#include "ai/records/provider_profile.hpp"
#include "ai/tasks/task_transport.hpp"
#include "ai/video/scene_video_job.hpp"
#include "ai/video/video_job_registry.hpp"
#include "assets/db/asset.hpp"
#include "core/crypto.hpp"
#include "tests/ai/video/net/video_job_fixture.hpp"
#include "tests/support/invoke_runner.hpp"
#include "tests/support/waiting.hpp"

#include <chrono>
#include <gtest/gtest.h>

namespace kavro::ai {
namespace {

using kavro::testing::InvokeRunner;
using testing::ProviderPeer;

// The program's own commands, in runners of their own that share one data folder.
class AiVideoInvoke : public testing::VideoJobTest {
protected:
  // Builds the profile as a struct and takes it through the product's own writer and back, so the
  // command gets JSON in the form the program itself writes. The writer produces a list, hence the
  // [0]. The key is not part of the profile; callers pass it beside it as apiKey.
  static json::Value profile_json(const ProviderPeer& peer, const std::string& id) {
    ProviderProfile profile;
    profile.id = id;
    profile.name = "Video peer";
    profile.protocol = "generic-video";
    profile.base_url = origin(peer);
    profile.video_model = "m1";
    profile.capabilities = {"video"};
    profile.model_metadata = {{"allowLocalAi", true}};
    profile.video_config = peer_task_mapping();
    auto text = write_provider_profiles_pretty({profile});
    EXPECT_TRUE(text.has_value());
    return (*json::parse(*text))[0];
  }

  static json::Value project_json(const AiProject& project) {
    std::string text;
    write_ai_project_compact(project, text);
    return *json::parse(text);
  }

  // The job id is new on every call. When a second call for the same scene is turned away, the
  // cause is therefore the state of the scene and not a repeated job id.
  static json::Value generate(const AiProject& project, std::size_t scene,
                              const std::string& provider, bool resume) {
    return {{"jobId", Uuid::new_v4().to_string()}, {"projectId", project.id},
            {"sceneId", project.scenes[scene].id}, {"providerId", provider},
            {"prompt", "a river at dawn"},         {"resume", resume}};
  }

  static std::vector<std::string> states_of(const std::vector<json::Value>& events,
                                            const std::string& scene_id) {
    std::vector<std::string> states;
    for (const json::Value& event : events) {
      if (event["event"] == "ai-video-stage" && event["payload"]["sceneId"] == scene_id)
        states.push_back(event["payload"]["state"].get<std::string>());
    }
    return states;
  }

  // Initialised from the inherited temp folder, which exists by then because base classes are
  // constructed first. Runners given this path share their stored data.
  std::filesystem::path home = temp.path() / "home";
};

// Scene 0 finishes, scene 1 loses the answer to its submit, and scene 2 is refused once, then
// submitted and interrupted while its task is pending. The order of the script matters: the
// submits use up the POST routes in turn, e0, the dropped one, the 401, e2 and at last t9. Moving
// a call or a route hands later answers to the wrong scene.
TEST_F(AiVideoInvoke, jobs_pay_once_and_resume_after_a_restart) {
  json::Value dropped = route("POST", "/tasks", "");
  dropped["close"] = true;
  ProviderPeer peer(temp.path(),
                    json::Value::array({
                        route("POST", "/tasks", R"({"id":"e0"})"),
                        dropped,
                        route("POST", "/tasks", "", 401),
                        route("POST", "/tasks", R"({"id":"e2"})"),
                        status_route("e0", "succeeded", true, "/files/e0.mp4"),
                        video_file_route("/files/e0.mp4"),
                        route("GET", "/tasks/e2", "", 503),
                        status_route("e2", "succeeded", true, "/files/e2.mp4"),
                        video_file_route("/files/e2.mp4"),
                        route("POST", "/tasks", R"({"id":"t9"})"),
                        status_route("t9", "processing"),
                        route("DELETE", "/tasks/t9/cancel", "", 202),
                    }),
                    {"127.0.0.1:0"});
  const std::string provider = Uuid::new_v4().to_string();
  const AiProject project = new_project(3);
  const std::string& scene0 = project.scenes[0].id;
  const std::string& scene1 = project.scenes[1].id;
  const std::string& scene2 = project.scenes[2].id;
  const std::string unavailable = "视频服务请求失败（HTTP 503）；供应商响应已隐藏，避免泄露凭据";
  std::string first_path;
  {
    InvokeRunner runner(home);
    auto saved = runner.call(
        "ai_save_provider", {{"profile", profile_json(peer, provider)}, {"apiKey", "sk-peer-key"}});
    ASSERT_EQ(saved["ok"], true) << json::write_compact(saved);
    auto stored = runner.call("ai_save_project", {{"project", project_json(project)}});
    ASSERT_EQ(stored["ok"], true) << json::write_compact(stored);
    // Clears whatever the saves emitted: front() and back() further down look at the unfiltered
    // list and must meet the job's own first and last event.
    runner.take_events();

    auto made = runner.call("ai_generate_video", generate(project, 0, provider, false));
    ASSERT_EQ(made["ok"], true) << json::write_compact(made);
    const json::Value& revision = made["value"];
    first_path = revision["path"].get<std::string>();
    EXPECT_EQ(revision["sourceText"], "a river at dawn");
    EXPECT_EQ(revision["aspectRatio"], "16:9");
    EXPECT_TRUE(first_path.find("/KavroProjects/" + project.id + "/assets/videos/" + scene0 +
                                "-") != std::string::npos)
        << first_path;
    const auto events = runner.take_events();
    EXPECT_EQ(states_of(events, scene0),
              (std::vector<std::string>{"submitting", "queued", "downloading", "ready"}));
    // Null and missing differ here: the first event carries cancelResult as null, while the last
    // one has no such member.
    EXPECT_FALSE(events.back()["payload"].contains("cancelResult"));
    EXPECT_TRUE(events.front()["payload"]["cancelResult"].is_null());

    // A submit taken and never answered: the scene stays blocked, never sent again.
    EXPECT_EQ(runner.call("ai_generate_video", generate(project, 1, provider, false))["value"],
              kTaskRequestUnconfirmed);
    // The lost answer leaves the scene at submitting, which still counts as active, so a plain
    // call is turned away. A resume fails too, because no task id ever arrived that could be asked
    // about.
    EXPECT_EQ(runner.call("ai_generate_video", generate(project, 1, provider, false))["value"],
              kSceneVideoTaskActive);
    EXPECT_EQ(runner.call("ai_generate_video", generate(project, 1, provider, true))["value"],
              kEarlierVideoSubmitUnconfirmed);
    EXPECT_EQ(states_of(runner.take_events(), scene1),
              (std::vector<std::string>{"submitting", "submitting"}));

    // Refused by the provider: failed, and a new job submits again.
    EXPECT_EQ(runner.call("ai_generate_video", generate(project, 2, provider, false))["value"],
              "视频 API Key 无效或无权限");
    EXPECT_EQ(runner.call("ai_generate_video", generate(project, 2, provider, false))["value"],
              unavailable);
    // The first job gives submitting and failed, the second submitting, queued, queued. The 503
    // met while polling e2 ends the call with an error but does not mark the task failed, which is
    // what lets the next runner pick it up.
    EXPECT_EQ(states_of(runner.take_events(), scene2),
              (std::vector<std::string>{"submitting", "failed", "submitting", "queued", "queued"}));

    // The bridge refuses a resume that is no boolean before any job starts.
    json::Value text_resume = generate(project, 2, provider, false);
    text_resume["resume"] = "true";
    EXPECT_EQ(runner.call("ai_generate_video", text_resume)["ok"], false);
    EXPECT_EQ(runner.finish(), 0);
  }
  {
    InvokeRunner restarted(home);
    auto resumed = restarted.call("ai_generate_video", generate(project, 2, provider, true));
    ASSERT_EQ(resumed["ok"], true) << json::write_compact(resumed);
    // No submitting in this list: the resume goes straight to the stored task e2, whose next
    // status route reports success.
    EXPECT_EQ(states_of(restarted.take_events(), scene2),
              (std::vector<std::string>{"queued", "downloading", "ready"}));
    auto listed = restarted.call("ai_list_projects", json::Value::object());
    ASSERT_EQ(listed["ok"], true);
    const json::Value& scenes = listed["value"][0]["scenes"];
    EXPECT_EQ(scenes[0]["videoPath"], first_path);
    EXPECT_EQ(scenes[1]["videoTask"]["state"], "submitting");
    EXPECT_EQ(scenes[2]["videoTask"]["state"], "ready");
    EXPECT_EQ(scenes[2]["videoPath"], resumed["value"]["path"]);
    // The connection test pays for one real task and cancels it at once.
    auto tested = restarted.call("ai_test_video_provider", {{"providerId", provider}});
    EXPECT_EQ(tested["value"], "真实视频提交成功，供应商任务 t9；取消结果 "
                               "Requested。运行中的任务可能继续计费，完整素材请在镜头中验证。");
    EXPECT_EQ(restarted.finish(), 0);
  }
  std::size_t submits = 0;
  // The comparison yields a bool and adds 1 or 0. The five are e0, the dropped one, the 401, e2
  // and t9; the two repeated calls for scene 1, the text resume and the real resume add none.
  for (const json::Value& record : peer.records())
    submits += record["method"] == "POST";
  EXPECT_EQ(submits, 5u);
}

TEST_F(AiVideoInvoke, a_finished_scene_video_enters_the_asset_library) {
  ProviderPeer peer(temp.path(), finished_task("lib1"), {"127.0.0.1:0"});
  const std::string provider = Uuid::new_v4().to_string();
  const AiProject project = new_project(1);
  InvokeRunner runner(home);
  ASSERT_EQ(runner.call("ai_save_provider", {{"profile", profile_json(peer, provider)},
                                             {"apiKey", "sk-peer-key"}})["ok"],
            true);
  ASSERT_EQ(runner.call("ai_save_project", {{"project", project_json(project)}})["ok"], true);
  auto made = runner.call("ai_generate_video", generate(project, 0, provider, false));
  ASSERT_EQ(made["ok"], true) << json::write_compact(made);
  const std::string path = made["value"]["path"].get<std::string>();

  // The import and its media check run behind the job's answer: the library is asked until the
  // video is listed as checked.
  const json::Value query = {
      {"query", ""}, {"kind", "video"}, {"source", std::string(assets::kSourceAiCreator)},
      {"tag", ""},   {"sort", ""},      {"offset", 0},
      {"limit", 10}};
  json::Value page;
  const auto deadline = std::chrono::steady_clock::now() + kavro::testing::kHang;
  // The order of the condition matters: the total is tested first, so items[0] is not read from an
  // empty page. The deadline ends the loop if the check never finishes, and the expectations below
  // then fail with the last page printed.
  do {
    page = runner.call("asset_query", query);
    ASSERT_EQ(page["ok"], true) << json::write_compact(page);
  } while ((page["value"]["total"] == 0 || page["value"]["items"][0]["status"] == "CHECKING") &&
           std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(page["value"]["total"], 1) << json::write_compact(page);
  const json::Value& asset = page["value"]["items"][0];
  EXPECT_EQ(asset["originalPath"], path);
  EXPECT_EQ(asset["sourceProjectId"], project.id);
  // The hash of the fixture's bytes shows that the clip went from peer to project folder to
  // library unchanged.
  EXPECT_EQ(asset["hash"], crypto::sha256_hex(kavro::testing::MediaFixtures::mp4()));
  // The packaged FFmpeg read the clip the provider sent.
  EXPECT_EQ(asset["status"], "READY") << json::write_compact(asset);
  EXPECT_EQ(asset["width"], 64);
  EXPECT_EQ(asset["height"], 36);
  EXPECT_EQ(asset["codec"], "mpeg4");
  EXPECT_EQ(runner.finish(), 0);
}

// The save dialog of an export is answered from outside as an open dialog is.
TEST_F(AiVideoInvoke, exports_a_render_to_the_path_the_dialog_line_chose) {
  AiProject project = new_project(1);
  // The render is put by hand where the project keeps its files, so this test needs neither a
  // provider nor a generate call.
  const std::filesystem::path render =
      home / "data/Kavro/KavroProjects" / project.id / "renders/final.mp4";
  std::filesystem::create_directories(render.parent_path());
  kavro::testing::write_file(render, kavro::testing::MediaFixtures::mp4());
  project.final_video_path = render.string();
  InvokeRunner runner(home);
  ASSERT_EQ(runner.call("ai_save_project", {{"project", project_json(project)}})["ok"], true);

  const std::string target = (temp.path() / "exported.mp4").string();
  // The answer is handed over before the command is called, so that it is waiting when the dialog
  // asks for it.
  runner.answer_file_dialog(target);
  const auto exported = runner.call("ai_export_video", {{"projectId", project.id}});
  ASSERT_EQ(exported["ok"], true) << json::write_compact(exported);
  EXPECT_EQ(exported["value"]["path"], target);
  EXPECT_EQ(kavro::testing::read_file(target), kavro::testing::MediaFixtures::mp4());

  // No path means that the user closed the dialog. That is a normal outcome: the call still
  // succeeds, with null as its value.
  runner.answer_file_dialog(std::nullopt);
  const auto cancelled = runner.call("ai_export_video", {{"projectId", project.id}});
  EXPECT_EQ(cancelled["ok"], true) << json::write_compact(cancelled);
  EXPECT_TRUE(cancelled["value"].is_null()) << json::write_compact(cancelled);
  EXPECT_EQ(runner.finish(), 0);
}

} // namespace
} // namespace kavro::ai
