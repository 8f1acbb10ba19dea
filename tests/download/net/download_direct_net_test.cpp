/*
 * Runs downloads and single media requests against test HTTP origins whose routes decide the
 * status, redirects, headers and stalls. Tests put a job in the store, run it through the job
 * runner and compare the final state, the files on disk and the origin's own records of what was
 * asked and sent. An origin may write its record after the answer has gone out, so tests that
 * expect records wait for them. The stall tests hold a transfer open at a known byte, so that
 * pausing and cancelling act on a running download.
 */
#include "tests/download/net/download_net_fixture.hpp"

#include <gtest/gtest.h>
#include <set>

namespace kavro::download {
namespace {

namespace stdfs = std::filesystem;
using async::testing::block_on;
using kavro::testing::read_file;
using kavro::testing::write_file;
using testing::MediaOrigin;

class DownloadDirect : public testing::DownloadNetFixture {
protected:
  void SetUp() override {
    DownloadNetFixture::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be asked for here
    // before more is prepared.
    if (IsSkipped())
      return;
    clip = make_origin_clip();
    // Tests cut the clip at 1000 bytes and stall it after 600, so it must be longer than both.
    ASSERT_GT(clip.size(), 1000u);
  }

  Job new_job(const MediaOrigin& origin, std::string name, std::string state = "WAITING") {
    return DownloadNetFixture::new_job(origin.base() + "/clip.mp4", std::move(name),
                                       std::move(state));
  }
  // The status of the answer, or the request's sentence.
  std::string fetch(MediaRequest request, const NetworkSettings& network) {
    // The coroutine lambda captures nothing: the request is moved into its frame, while headers
    // and network stay references, which hold because block_on returns after the coroutine has
    // ended.
    return block_on(
        runtime,
        [](MediaRequest request, RequestHeaderRegistry& headers,
           const NetworkSettings& network) -> boost::asio::awaitable<std::string> {
          auto response = co_await send_media_request(std::move(request), headers, network);
          co_return response ? std::to_string(response->status) : response.error().message;
        }(std::move(request), registry, network));
  }

  std::string clip;
};

TEST_F(DownloadDirect, a_fresh_download_is_verified_placed_and_queued_for_the_library) {
  const MediaOrigin origin(temp.path(), root(), json::Value::array());
  const Job job = new_job(origin, "fresh.mp4");
  const Job done = run(job, add_job(job));
  EXPECT_EQ(done.state, job_state::kCompleted) << done.error.value_or("");
  EXPECT_EQ(read_file(job.path), clip);
  EXPECT_FALSE(stdfs::exists(part_of(job)));
  EXPECT_TRUE(done.resumeSupported);
  EXPECT_TRUE(done.etag.has_value());
  EXPECT_EQ(done.total, clip.size());
  EXPECT_TRUE(done.mediaInfo.has_value());
  EXPECT_EQ(imports, std::vector<std::string>{job.path + " VIDEO_DOWNLOAD"});
  const auto records = wait_records(origin, 1);
  ASSERT_EQ(records.size(), 1u);
  // identity asks the server not to compress, so lengths and offsets count the bytes of the file
  // itself. The two checks after it show that a fresh download sends neither a range nor a user
  // agent.
  EXPECT_EQ(MediaOrigin::header_of(records[0], "Accept-Encoding"), "identity");
  EXPECT_EQ(MediaOrigin::header_of(records[0], "Range"), "-");
  EXPECT_EQ(MediaOrigin::header_of(records[0], "User-Agent"), "-");
}

TEST_F(DownloadDirect, a_resume_continues_only_the_same_resource) {
  struct Case {
    std::string name;
    std::optional<std::string> stored_tag;
    std::string served_tag;
    std::string state;
    std::optional<std::string_view> error;
    // What the request carried: the Range and If-Range headers; none when nothing was sent.
    std::optional<std::pair<std::string, std::string>> sent;
  };
  // Offsets start at zero, so with 1000 bytes on disk the next wanted byte is 1000. If-Range
  // carries the stored tag: a server that still has v1 continues, and one that now has v2 does
  // not, which fails the job. Without a stored tag there is nothing to compare, and no request is
  // sent.
  const Case cases[] = {
      {"same.mp4", "\"v1\"", "\"v1\"", "COMPLETED", std::nullopt,
       std::pair<std::string, std::string>{"bytes=1000-", "\"v1\""}},
      {"changed.mp4", "\"v1\"", "\"v2\"", "FAILED", kResumeRefused,
       std::pair<std::string, std::string>{"bytes=1000-", "\"v1\""}},
      {"untagged.mp4", std::nullopt, "\"v1\"", "FAILED", kNoResumeValidator, std::nullopt},
  };
  for (const Case& c : cases) {
    const MediaOrigin origin(temp.path(), root(),
                             json::Value::array({{{"path", "/clip.mp4"}, {"etag", c.served_tag}}}));
    Job job = new_job(origin, c.name);
    job.etag = c.stored_tag;
    job.resumeSupported = true;
    // These are the true first 1000 bytes of the clip, so a finished file equal to the clip proves
    // that the rest was joined at the right place.
    write_file(part_of(job), clip.substr(0, 1000));
    const Job done = run(job, add_job(job));
    EXPECT_EQ(done.state, c.state) << c.name << " " << done.error.value_or("");
    EXPECT_EQ(done.error, c.error ? std::optional(std::string(*c.error)) : std::nullopt) << c.name;
    // The origin writes its record once its answer is out, which a refused resume may precede.
    const auto records = c.sent ? wait_records(origin, 1) : origin.records();
    if (!c.sent) {
      EXPECT_TRUE(records.empty()) << c.name;
    } else {
      ASSERT_EQ(records.size(), 1u) << c.name;
      EXPECT_EQ(MediaOrigin::header_of(records[0], "Range"), c.sent->first) << c.name;
      EXPECT_EQ(MediaOrigin::header_of(records[0], "If-Range"), c.sent->second) << c.name;
    }
    if (c.state == job_state::kCompleted) {
      EXPECT_EQ(read_file(job.path), clip);
      EXPECT_EQ(records.at(0).at("sent"), clip.size() - 1000);
    } else {
      // A refused continuation keeps what was fetched for a later retry.
      EXPECT_EQ(read_file(part_of(job)), clip.substr(0, 1000)) << c.name;
    }
  }
}

TEST_F(DownloadDirect, over_the_cap_fails_before_any_byte_and_leaves_no_part_file) {
  // The declared length is 21474836481, one byte more than 20 × 1024³. The claim in the header is
  // enough to refuse the job, before a part file is left behind.
  const MediaOrigin origin(
      temp.path(), root(),
      json::Value::array({{{"path", "/clip.mp4"},
                           {"headers", {{"Content-Length", "21474836481"}, {"ETag", nullptr}}}}}));
  const Job job = new_job(origin, "big.mp4");
  const Job done = run(job, add_job(job));
  EXPECT_EQ(done.state, job_state::kFailed);
  EXPECT_EQ(done.error, std::string(kOverSizeCap));
  EXPECT_FALSE(stdfs::exists(part_of(job)));
  EXPECT_FALSE(stdfs::exists(job.path));
}

// A download that could not be verified is never fetched; its failure is the verification's.
TEST_F(DownloadDirect, an_unusable_engine_fails_before_any_request_with_the_verifications_texts) {
  struct Case {
    std::string name;
    bool approved;
    bool located;
    std::string_view error;
  };
  const Case cases[] = {
      {"refused.mp4", false, true, kMediaEngineNotApproved},
      {"unlocated.mp4", true, false, kMediaEngineMissing},
  };
  const MediaOrigin origin(temp.path(), root(), json::Value::array());
  for (const Case& c : cases) {
    // Each round copies the settings and replaces the whole inspect function, so the round before
    // leaves nothing behind. c is copied into the function because settings is a fixture member
    // and outlives this table.
    auto engine = std::make_shared<RunnerSettings>(*settings);
    engine->probe.inspect = [this, c] {
      auto status = approved(ffmpeg);
      status.license_acceptable = c.approved;
      if (!c.located)
        status.executable.reset();
      return status;
    };
    settings = engine;
    const Job job = new_job(origin, c.name);
    const Job done = run(job, add_job(job));
    EXPECT_EQ(done.state, job_state::kFailed) << c.name;
    EXPECT_EQ(done.error, std::string(c.error)) << c.name;
  }
  EXPECT_TRUE(origin.records().empty());
}

TEST_F(DownloadDirect, a_stopped_run_keeps_paused_part_files_and_removes_cancelled_ones) {
  const MediaOrigin origin(temp.path(), root(), json::Value::array());
  for (const std::string state : {"PAUSED", "CANCELLED"}) {
    // The job enters the run already in the stopped state, with a full set of part files, so what
    // is left afterwards depends on how the run ends.
    const Job job = new_job(origin, state + ".mp4", state);
    for (const std::string& name : part_file_names(job.id))
      write_file(save_folder() / name, "partial");
    const Job done = run(job, add_job(job, true));
    EXPECT_EQ(done.state, state);
    EXPECT_EQ(done.error, std::nullopt) << state;
    for (const std::string& name : part_file_names(job.id))
      EXPECT_EQ(stdfs::exists(save_folder() / name), state == "PAUSED") << state << " " << name;
  }
  EXPECT_TRUE(origin.records().empty());
}

TEST_F(DownloadDirect, every_hop_is_checked_and_nothing_reaches_a_refused_address) {
  // probe is the target of the forbidden redirects. It is a separate server, so a single record in
  // it would show that a refused address had been reached.
  const MediaOrigin probe(temp.path(), root(), json::Value::array());
  const std::string base = "http://media.test:" + probe.public_port();
  // An empty location resolves to the same address, so /loop runs into the redirect limit. A
  // redirect to a literal private address and one to private.test are both refused, but with
  // different errors.
  json::Value routes = json::Value::array(
      {{{"path", "/to-private"},
        {"status", 302},
        {"location", "http://10.1.2.3:" + probe.private_port() + "/clip.mp4"}},
       {{"path", "/to-private-name"},
        {"status", 302},
        {"location", "http://private.test:" + probe.private_port() + "/clip.mp4"}},
       {{"path", "/relative"}, {"status", 302}, {"location", "clip.mp4"}},
       {{"path", "/not-text"}, {"status", 302}, {"location", "/caf\xc3\xa9"}},
       {{"path", "/no-location"}, {"status", 304}},
       {{"path", "/gone"}, {"status", 410}},
       {{"path", "/loop"}, {"status", 302}, {"location", ""}}});
  // Builds /r1 to /r5, each pointing to the next; /r6 then leads to the clip. From /r1 that makes
  // six redirects, one too many, while /s2 joins at /r3 and arrives after five, which is accepted.
  for (int hop = 1; hop <= 5; ++hop) {
    routes.push_back({{"path", "/r" + std::to_string(hop)},
                      {"status", 301},
                      {"location", "/r" + std::to_string(hop + 1)}});
  }
  routes.push_back({{"path", "/r6"}, {"status", 307}, {"location", "/clip.mp4"}});
  routes.push_back({{"path", "/s2"}, {"status", 302}, {"location", "/r3"}});
  const MediaOrigin origin(temp.path(), root(), routes);
  const std::string here = "http://media.test:" + origin.public_port();
  struct Case {
    std::string target;
    std::string expected;
  };
  const Case cases[] = {
      {"/to-private", std::string(kLocalTarget)},
      {"/to-private-name", std::string(kUrlBlocked)},
      {"/relative", "200"},
      {"/not-text", std::string(kRedirectInvalid)},
      {"/no-location", std::string(kRedirectInvalid)},
      {"/gone", std::string(kServiceUnavailable)},
      {"/missing.mp4", std::string(kMediaNotFound)},
      {"/loop", std::string(kTooManyRedirects)},
      {"/r1", std::string(kTooManyRedirects)},
      {"/s2", "200"},
  };
  for (const Case& c : cases) {
    const std::string got =
        fetch(MediaRequest{"GET", here + c.target, std::nullopt, std::nullopt}, settings->network);
    EXPECT_EQ(got, c.expected) << c.target;
  }
  // rfind with position 0 gives 0 only if the text starts with the address, so this fails for a
  // connection that came in on the private one.
  for (const json::Value& record : origin.records())
    EXPECT_NE(record.at("local").get<std::string>().rfind("10.1.2.3", 0), 0u) << record.dump();
  EXPECT_TRUE(probe.records().empty());
}

TEST_F(DownloadDirect, registered_headers_go_to_every_hop_of_their_own_url_only) {
  const MediaOrigin origin(
      temp.path(), root(),
      json::Value::array({{{"path", "/hop"}, {"status", 303}, {"location", "/clip.mp4"}}}));
  const std::string here = "http://media.test:" + origin.public_port();
  // The headers are filed under the first URL of the request. Its redirect keeps them, as the
  // second HEAD shows, while a request that starts at /clip.mp4 gets none.
  ASSERT_TRUE(
      registry.insert(here + "/hop", {{"Referer", "https://page.test/"}, {"User-Agent", "ua"}}));

  EXPECT_EQ(fetch(MediaRequest{"HEAD", here + "/hop", "bytes=0-", std::nullopt}, settings->network),
            "206");
  EXPECT_EQ(
      fetch(MediaRequest{"GET", here + "/clip.mp4", "bytes=0-", std::nullopt}, settings->network),
      "206");
  // The GET's record is written once its answer is out, which may be after the fetch returned.
  const auto records = wait_records(origin, 3);
  ASSERT_EQ(records.size(), 3u);
  const std::string expected[][4] = {{"HEAD", "https://page.test/", "ua", "bytes=0-"},
                                     {"HEAD", "https://page.test/", "ua", "bytes=0-"},
                                     {"GET", "-", "-", "bytes=0-"}};
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].at("method"), expected[i][0]) << i;
    EXPECT_EQ(MediaOrigin::header_of(records[i], "Referer"), expected[i][1]) << i;
    EXPECT_EQ(MediaOrigin::header_of(records[i], "User-Agent"), expected[i][2]) << i;
    EXPECT_EQ(MediaOrigin::header_of(records[i], "Range"), expected[i][3]) << i;
  }
  registry.remove(here + "/hop");
  EXPECT_EQ(registry.lookup(here + "/hop").value(), http::Headers());
}

// The transfer is stalled, so only the stop can end it; the cancel is woken by the task's end
// (its own limit is beyond the test's), so its answer comes once the work has stopped.
TEST_F(DownloadDirect, cancel_ends_a_stalled_transfer_and_answers_once_the_task_ended) {
  const MediaOrigin origin(temp.path(), root(),
                           json::Value::array({{{"path", "/clip.mp4"}, {"stall_after", 600}}}));
  const Job job = new_job(origin, "stalled.mp4");
  const JobRunner runner = make_job_runner(service.media_context, settings);
  auto task = async::spawn(runtime, runner(add_job(job)));
  // The part file holds the bytes sent before the silence once streaming has begun.
  const auto streaming = [&] {
    // file_size gives the largest value when the file does not exist yet, which would pass the
    // comparison, so the error has to be checked as well.
    std::error_code error;
    return stdfs::file_size(part_of(job), error) >= 600 && !error;
  };
  // The loop also ends when the download finishes early, so a failure is reported below instead of
  // being waited on for ever.
  while (!streaming() && !task.is_finished())
    std::this_thread::yield();
  ASSERT_FALSE(task.is_finished()) << "the download ended before the stall";
  const Status cancelled = block_on(
      runtime, control_download_job(store, job.id, "cancel", runner,
                                    JobControlSettings{.task_end_limit = kavro::testing::kHang}));
  EXPECT_TRUE(cancelled) << cancelled.error().message;
  // Answered after the task left the table: the cancel itself removed the part file.
  EXPECT_FALSE(is_job_task_registered(store, job.id).value());
  EXPECT_FALSE(stdfs::exists(part_of(job)));
  EXPECT_TRUE(block_on(runtime, task.join()));
  const auto state =
      store.with([&](DownloadState& stored) -> Result<std::pair<Job, std::uint64_t>> {
        return std::pair{*find_job(*stored.snapshot, job.id), stored.active_downloads};
      });
  ASSERT_TRUE(state);
  EXPECT_EQ(state->first.state, job_state::kCancelled);
  EXPECT_EQ(state->first.speed, 0u);
  EXPECT_EQ(state->second, 0u);
  EXPECT_FALSE(stdfs::exists(part_of(job)));
  EXPECT_FALSE(stdfs::exists(job.path));
  // The connection went with the run, long before any read limit.
  const auto records = wait_records(origin, 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("sent"), 600);
  EXPECT_EQ(records[0].at("complete"), false);
}

TEST_F(DownloadDirect, a_waiting_job_takes_the_slot_a_paused_one_frees) {
  ASSERT_TRUE(store.with([](DownloadState& state) -> Status {
    // With a single slot the second job has to wait until the first gives it up.
    state.snapshot->settings.maxConcurrency = 1;
    return {};
  }));
  // With times set to 1 only the first request stalls, and the second job gets the whole clip from
  // the same path.
  const MediaOrigin origin(
      temp.path(), root(),
      json::Value::array({{{"path", "/clip.mp4"}, {"stall_after", 600}, {"times", 1}}}));
  const Job first = new_job(origin, "first.mp4");
  const Job second = new_job(origin, "second.mp4");
  async::JobGuard first_entry = add_job(first);
  async::JobGuard second_entry = add_job(second);
  const JobRunner runner = make_job_runner(service.media_context, settings);
  auto first_task = async::spawn(runtime, runner(std::move(first_entry)));
  const auto streaming = [&] {
    std::error_code error;
    return stdfs::file_size(part_of(first), error) >= 600 && !error;
  };
  // The first job must hold the slot before the second starts; otherwise the second might take it
  // and meet the stall.
  while (!streaming() && !first_task.is_finished())
    std::this_thread::yield();
  ASSERT_FALSE(first_task.is_finished());
  auto second_task = async::spawn(runtime, runner(std::move(second_entry)));
  EXPECT_TRUE(block_on(runtime, control_download_job(store, first.id, "pause", runner)));
  EXPECT_TRUE(block_on(runtime, first_task.join()));
  EXPECT_TRUE(block_on(runtime, second_task.join()));
  const auto records = wait_records(origin, 2);
  ASSERT_EQ(records.size(), 2u);
  // The records may come in either order, so a multiset compares them: one cut short, one
  // complete.
  std::multiset<bool> completed;
  for (const json::Value& record : records)
    completed.insert(record.at("complete").get<bool>());
  EXPECT_EQ(completed, (std::multiset<bool>{false, true}));
  EXPECT_EQ(read_file(second.path), clip);
  EXPECT_EQ(read_file(part_of(first)), clip.substr(0, 600));
}

TEST_F(DownloadDirect,
       an_environment_proxy_carries_the_request_and_is_exempt_from_the_address_rule) {
  const MediaOrigin origin(temp.path(), root(), json::Value::array());
  auto proxied = std::make_shared<RunnerSettings>(*settings);
  const std::string proxy = "10.1.2.3:" + origin.private_port();
  proxied->network.environment = [proxy](const std::string& name) -> std::optional<std::string> {
    if (name == "http_proxy")
      return proxy;
    return std::nullopt;
  };
  const std::string url = "http://media.test:" + origin.public_port() + "/clip.mp4";
  const std::string got =
      fetch(MediaRequest{"GET", url, std::nullopt, std::nullopt}, proxied->network);
  EXPECT_EQ(got, "200");
  const auto records = wait_records(origin, 1);
  ASSERT_EQ(records.size(), 1u);
  // The connection came in on the proxy's address, and the request line carries the full URL,
  // since a proxy needs it to find the target.
  EXPECT_EQ(records[0].at("local"), proxy);
  EXPECT_EQ(records[0].at("target"), url);
}

} // namespace
} // namespace kavro::download
