#include "ai/media/async_image_registry.hpp"
#include "ai/media/detail/async_image_task.hpp"
#include "ai/media/detail/generic_media_tasks.hpp"
#include "ai/media/detail/image_task.hpp"
#include "ai/studio/service_environment.hpp"
#include "ai/tasks/mapped_task.hpp"
#include "ai/tasks/task_addresses.hpp"
#include "ai/tasks/task_transport.hpp"
#include "ai/transport/multipart_form.hpp"
#include "tests/ai/media/jobs/image_task_state.hpp"
#include "tests/ai/tasks/net/video_peer_fixture.hpp"
#include "tests/support/waiting.hpp"

#include <boost/asio/co_spawn.hpp>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <gtest/gtest.h>

namespace kavro::ai {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using async::testing::eventually;
using testing::ProviderPeer;
using testing::record_state;

// The stop test cancels by this id, so job() has to give the same one to the job.
constexpr const char* kMediaJob = "9b6f2d14-3c8e-4a57-b1d0-6e2f8a9c4b73";
// The PNG signature takes eight bytes and "-image" six, which makes the 14 passed here. The length
// must change together with the literal: a smaller one cuts the picture short, a larger one takes
// in bytes after the text.
const std::string kPngImage("\x89PNG\r\n\x1a\n-image", 14);

json::Value png_route(std::string path) {
  return testing::PeerRoutes::binary_route("GET", std::move(path), kPngImage);
}

// Used mainly for status addresses: how many polls a job makes depends on timing, so the last
// status has to be available for as long as the job asks.
json::Value repeated(json::Value route) {
  route["repeat"] = true;
  return route;
}

// Image and voice-over jobs through the real "generic-video" adapter against the provider peer:
// a mapping second is 5 ms, a stop is looked for every 10 ms.
class AiAsyncImageProvider : public testing::VideoPeerTest {
protected:
  // The connection id, project folder and scene id set here fix the record's path, and record()
  // spells out the same three parts. The base address ends in "/api", which is why the peer's
  // routes are "/api/tasks" and not "/tasks".
  AsyncImageJob job(const ProviderPeer& peer, std::string prompt = "一只猫") const {
    AsyncImageJob job;
    job.connection.id = "p1";
    job.connection.protocol = "generic-media";
    job.connection.base_url = origin(peer) + "/api";
    job.connection.image_model = "img-1";
    job.connection.capabilities = {"image", "tts"};
    job.connection.model_metadata = {{"allowLocalAi", true}};
    job.connection.video_config =
        peer_task_mapping(R"(,"pollIntervalSeconds":1,"cancelMethod":"POST")");
    job.api_key = "sk-peer-key";
    job.project_folder = temp.path() / "proj";
    job.scene_id = "s1";
    job.job_id = kMediaJob;
    job.prompt = std::move(prompt);
    job.aspect_ratio = "9:16";
    return job;
  }
  stdfs::path record() const { return temp.path() / "proj/.jobs/s1-p1-image.json"; }

  // Starts the job on the runtime and returns at once, so that a test can act while it runs. The
  // promise is held by a shared pointer because the completion handler needs it after this
  // function has returned. The job works on the fixture's tables, so the caller must wait for the
  // future before the test ends.
  std::future<Result<std::string>> start(AsyncImageJob job) {
    auto done = std::make_shared<std::promise<Result<std::string>>>();
    auto ended = done->get_future();
    // With a mapping second of 5 ms, the one-second poll interval that job() sets becomes a wait
    // of 5 ms. The two limits are generous so that a slow machine does not end a job by timeout.
    const AsyncImageTiming timing{.time = &async::steady_time(),
                                  .default_poll_interval = 5ms,
                                  .default_time_limit = kavro::testing::kGenerousLimit,
                                  .provider_cancel_limit = kavro::testing::kGenerousLimit,
                                  .mapping_second = 5ms};
    asio::co_spawn(runtime.executor(),
                   run_async_image_task(std::move(job), tables,
                                        generic_media_task_backend(uploads, settings), timing),
                   [done](std::exception_ptr, Result<std::string> result) {
                     done->set_value(std::move(result));
                   });
    return ended;
  }

  // Folds the value and the error message into one string, so a test can compare either outcome
  // with a single EXPECT_EQ.
  std::string result_of(AsyncImageJob job) {
    auto ended = start(std::move(job));
    if (ended.wait_for(async::testing::kHang) != std::future_status::ready) {
      // The job still uses the fixture: nothing can go on.
      kavro::testing::report_hang("the image job", std::source_location::current());
      std::abort();
    }
    auto result = ended.get();
    return result ? *result : result.error().message;
  }

  // Method and target must match exactly, so a poll of "/api/tasks/t4" does not count towards
  // "/api/tasks".
  static std::size_t requests_to(const ProviderPeer& peer, std::string_view method,
                                 std::string_view path) {
    std::size_t count = 0;
    for (const auto& request : peer.records())
      count += request["method"].get<std::string>() == method &&
               request["target"].get<std::string>() == path;
    return count;
  }

  // One set of tables serves every job of a test; the stop test finds its running job in it.
  AiJobTables tables;
  // No test here registers a file, and the "upload file never chosen" case depends on that.
  std::shared_ptr<UploadRegistry> uploads =
      std::make_shared<UploadRegistry>(system_clock(), shell::built_in_path_policy());
  // Refers into tables, so it must stay declared after it: members are initialised in order of
  // declaration.
  async::JobTable& jobs = tables.async_media;
};

TEST_F(AiAsyncImageProvider, a_job_submits_once_polls_fetches_and_hands_the_result_back_later) {
  ProviderPeer peer(
      temp.path(),
      json::Value::array({
          route("POST", "/api/tasks", R"({"id":"t1"})"),
          route("GET", "/api/tasks/t1", R"({"status":"running"})"),
          repeated(route("GET", "/api/tasks/t1",
                         R"({"status":"succeeded","video":{"url":"/media/t1.png"}})")),
          png_route("/media/t1.png"),
      }),
      {"127.0.0.1:0"});
  EXPECT_EQ(result_of(job(peer)), kPngImage);
  const auto requests = peer.records();
  // One create call, one "running" poll, one "succeeded" poll and the picture make four requests.
  // The assertion also guards the indexing of requests[0] below.
  ASSERT_GE(requests.size(), 4u);
  // The whole body is compared as text, so an added key or another key order fails as well.
  EXPECT_EQ(ProviderPeer::body_of(requests[0]),
            R"({"model":"img-1","prompt":"一只猫","ratio":"9:16"})");
  EXPECT_EQ(header_of(requests[0], "Authorization"), "Bearer sk-peer-key");
  auto stored = read_image_task(kavro::testing::read_file(record()));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->state, "READY");
  const std::string status = origin(peer) + "/api/tasks/t1";
  // The create reply carried nothing but the id "t1", so all three addresses were built from the
  // mapping. Status and result share one address because the status reply itself names the
  // picture.
  EXPECT_EQ(stored->ticket, (VideoTicket{.provider_job_id = "t1",
                                         .status_url = status,
                                         .result_url = status,
                                         .cancel_url = status + "/cancel"}));

  // The same input again, under another job id: the stored bytes, no request at all.
  const std::size_t before = peer.records().size();
  AsyncImageJob again = job(peer);
  again.job_id = "0f3c9d2e-7a41-4b86-9e15-c2d8b7a6f304";
  EXPECT_EQ(result_of(again), kPngImage);
  EXPECT_EQ(peer.records().size(), before);
}

TEST_F(AiAsyncImageProvider, the_create_reply_decides_between_failed_and_an_unconfirmed_submit) {
  const struct {
    const char* name;
    json::Value create;
    std::string text;
    std::string record_after;
  } cases[] = {
      {"status 500", route("POST", "/api/tasks", "{}", 500), video_status_error_text(500),
       "FAILED"},
      {"status 400", route("POST", "/api/tasks", "{}", 400), video_status_error_text(400),
       "SUBMITTING"},
      {"status 401", route("POST", "/api/tasks", "{}", 401), video_status_error_text(401),
       "SUBMITTING"},
      // The reply was cut off after its head: the provider may well have accepted the task.
      {"connection dropped mid-reply",
       json::Value{{"method", "POST"},
                   {"path", "/api/tasks"},
                   {"body", R"({"id":"t1"})"},
                   {"drop_after", 3}},
       std::string(kProviderResponseReadFailed), "SUBMITTING"},
      {"numeric task id", route("POST", "/api/tasks", R"({"id":12345})"),
       std::string(kCreateReplyWithoutTaskId), "SUBMITTING"},
  };
  for (const auto& c : cases) {
    // All cases use the same scene and connection, hence the same record path. A SUBMITTING record
    // left by one case would block the first job of the next.
    stdfs::remove_all(temp.path() / "proj");
    // The first create call gets the reply under test. The second create route, with id "t2", is
    // there for the follow-up job and is reached only if that job may submit.
    ProviderPeer peer(temp.path(),
                      json::Value::array({
                          c.create,
                          route("POST", "/api/tasks", R"({"id":"t2"})"),
                          repeated(route("GET", "/api/tasks/t2",
                                         R"({"status":"succeeded","video":{"url":"/m.png"}})")),
                          png_route("/m.png"),
                      }),
                      {"127.0.0.1:0"});
    EXPECT_EQ(result_of(job(peer)), c.text) << c.name;
    EXPECT_EQ(record_state(record()), c.record_after) << c.name;

    // The next job of the scene, with another prompt: a new paid call only after FAILED.
    const std::string next = result_of(job(peer, "另一只猫"));
    if (c.record_after == "FAILED") {
      EXPECT_EQ(next, kPngImage) << c.name;
      // One call got the failing reply, the other created "t2".
      EXPECT_EQ(requests_to(peer, "POST", "/api/tasks"), 2u) << c.name;
    } else {
      EXPECT_EQ(next, kEarlierSubmitUnconfirmed) << c.name;
      // The follow-up job was turned away because of the record, before it sent anything.
      EXPECT_EQ(requests_to(peer, "POST", "/api/tasks"), 1u) << c.name;
    }
  }
}

TEST_F(AiAsyncImageProvider, a_create_call_that_cannot_be_built_sends_and_records_nothing) {
  ProviderPeer peer(temp.path(),
                    json::Value::array({
                        route("POST", "/api/tasks", R"({"id":"t3"})"),
                        repeated(route("GET", "/api/tasks/t3",
                                       R"({"status":"succeeded","video":{"url":"/m.png"}})")),
                        png_route("/m.png"),
                    }),
                    {"127.0.0.1:0"});
  // An empty text means that the exact message is not pinned; such a case still has to end without
  // the picture.
  const struct {
    const char* name;
    std::function<void(AsyncImageJob&)> change;
    std::string text;
  } cases[] = {
      {"ratio", [](AsyncImageJob& j) { j.aspect_ratio = "4:3"; },
       std::string(kVideoRatioUnsupported)},
      {"method", [](AsyncImageJob& j) { j.connection.video_config->create_method = "PO ST"; }, ""},
      {"upload file never chosen",
       [](AsyncImageJob& j) {
         j.connection.video_config->file_fields = {{"image", "FILE_1"}};
       },
       std::string(kUploadNotChosen)},
      {"foreign submit address",
       [](AsyncImageJob& j) {
         // Another host than the job's base address, which is on 127.0.0.1.
         j.connection.video_config->submit_endpoint = "http://127.0.0.2:9/t";
       },
       ""},
  };
  for (const auto& c : cases) {
    AsyncImageJob refused = job(peer);
    // Each change is made to a fresh job, so the cases do not add up.
    c.change(refused);
    const std::string text = result_of(refused);
    if (!c.text.empty()) {
      EXPECT_EQ(text, c.text) << c.name;
    }
    EXPECT_NE(text, kPngImage) << c.name;
    // No file at all, which is also why this loop needs no folder removal between cases.
    EXPECT_EQ(record_state(record()), "(none)") << c.name;
  }
  // The peer was created once, outside the loop, so this covers all four cases together.
  EXPECT_TRUE(peer.records().empty());
  // Nothing was sent, so nothing blocks the scene.
  EXPECT_EQ(result_of(job(peer)), kPngImage);
}

TEST_F(AiAsyncImageProvider, a_stop_cancels_at_the_provider_and_the_record_blocks_the_scene) {
  const struct {
    const char* name;
    bool cancel_address;
    std::string text;
  } cases[] = {
      {"cancel accepted", true, std::string(kAsyncCancelRequested)},
      {"no cancel address", false, std::string(kAsyncCancelUnconfirmed)},
  };
  for (const auto& c : cases) {
    stdfs::remove_all(temp.path() / "proj");
    ProviderPeer peer(temp.path(),
                      json::Value::array({
                          route("POST", "/api/tasks", R"({"id":"t4"})"),
                          repeated(route("GET", "/api/tasks/t4", R"({"status":"running"})")),
                          route("POST", "/api/tasks/t4/cancel", "{}"),
                      }),
                      {"127.0.0.1:0"});
    AsyncImageJob stopped = job(peer);
    // Without this endpoint the job has nowhere to send a cancel call, although the stop itself
    // still takes effect.
    if (!c.cancel_address)
      stopped.connection.video_config->cancel_endpoint.reset();
    // start() is used instead of result_of() because the job has to be stopped while it runs; the
    // peer only ever answers "running", so it would not finish by itself.
    auto ended = start(std::move(stopped));
    // A status poll needs the id from the create reply. Once two polls have arrived, the job
    // surely holds "t4" and the stop meets a submitted task, not a create call under way.
    ASSERT_TRUE(eventually([&] { return requests_to(peer, "GET", "/api/tasks/t4") >= 2; }));
    EXPECT_TRUE(jobs.cancel(kMediaJob));
    ASSERT_EQ(ended.wait_for(async::testing::kHang), std::future_status::ready) << c.name;
    auto result = ended.get();
    EXPECT_EQ(result ? *result : result.error().message, c.text) << c.name;
    // The state is the same in both cases: whether the provider confirmed the cancel shows only in
    // the text.
    EXPECT_EQ(record_state(record()), "CANCELLED") << c.name;
    EXPECT_EQ(requests_to(peer, "POST", "/api/tasks/t4/cancel"),
              c.text == kAsyncCancelRequested ? 1u : 0u)
        << c.name;
    // The folder is kept on purpose here, since the CANCELLED record is what turns the next job
    // away.
    EXPECT_EQ(result_of(job(peer)), kEarlierTaskCancelled) << c.name;
  }
}

TEST_F(AiAsyncImageProvider, an_image_job_checks_its_result_as_an_image_whatever_tts_says) {
  ProviderPeer peer(temp.path(),
                    json::Value::array({
                        route("POST", "/api/tasks", R"({"id":"t5"})"),
                        route("POST", "/api/tasks", R"({"id":"t5"})"),
                        repeated(route("GET", "/api/tasks/t5",
                                       R"({"status":"succeeded","video":{"url":"/a.mp3"}})")),
                        repeated(route("GET", "/a.mp3", "ID3-audio")),
                    }),
                    {"127.0.0.1:0"});
  // The connection declares "image" and "tts": the job, not the list, says what comes back.
  EXPECT_EQ(result_of(job(peer)), kAsyncImageNotPicture);
  // The provider did finish the task, but the refused bytes do not move the record on to READY.
  EXPECT_EQ(record_state(record()), "PROCESSING");

  // Clears the PROCESSING record, so that the voice job submits afresh and takes the second create
  // route.
  stdfs::remove_all(temp.path() / "proj");
  AsyncImageJob voice = job(peer);
  // Only the kind differs from the first job; the same reply and the same bytes are now accepted.
  voice.kind = MediaKind::audio;
  EXPECT_EQ(result_of(voice), "ID3-audio");
  EXPECT_EQ(record_state(record()), "READY");
}

} // namespace
} // namespace kavro::ai
