/*
 * Runs the extractor's verification, launch and link resolving against a fake extractor folder in
 * a temporary directory. The base fixture wires the caches and folders into one ResolveContext;
 * its verify() checks the folder against the manifest, and run() starts a script whose behaviour
 * is picked by the last part of the link. The fake leaves a record of how it was started, which
 * tests read back. The derived fixture adds the full resolve path, with its choice between the
 * main and the public script and its cancellation.
 */
#include "core/async/runtime.hpp"
#include "download/extract/detail/extractor_process.hpp"
#include "download/extract/detail/extractor_reply.hpp"
#include "download/extract/detail/link_rules.hpp"
#include "download/extract/link_resolver.hpp"
#include "download/extract/resolve_cache.hpp"
#include "download/jobs/resolve_requests.hpp"
#include "tests/core/async/support.hpp"
#include "tests/download/extractor_fixture.hpp"
#include "tests/support/waiting.hpp"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <string>

namespace kavro::download::testing {
namespace {

namespace stdfs = std::filesystem;

class ExtractorProcess : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(root_slot.set(temp / "root"));
    settings.program_folder = temp / "program";
    settings.time_limit = kavro::testing::kGenerousLimit;
    manifest = fake.manifest();
    settings.manifest = manifest;
  }

  Result<stdfs::path> verify(const ResolveContext& checking) {
    return verify_extractor_files(checking, settings);
  }
  Result<stdfs::path> verify() { return verify(context); }
  Result<json::Value> run(std::string mode, std::string_view script = kExtractScript) {
    return async::testing::block_on(
        runtime, run_media_extractor("https://fake.test/" + mode, script, context, settings));
  }
  // Flattens a result to one string, so a table can hold successes and failures alike. The "ok "
  // prefix keeps a JSON text apart from an error message.
  static std::string outcome(const Result<json::Value>& result) {
    return result ? "ok " + json::write_compact(*result) : result.error().message;
  }

  // Member order matters: fake is built from temp, and context from cache, request_headers,
  // verified and root_slot, so those are declared first. runtime comes last and is therefore
  // destroyed before the objects its tasks use.
  kavro::testing::TempFolder temp;
  shell::RuntimeRootSlot root_slot;
  FakeExtractorFolder fake{temp / "program"};
  VerifiedExtractorFolders verified;
  ResolveCache cache;
  RequestHeaderRegistry request_headers;
  const ResolveContext context{cache, request_headers, verified, root_slot};
  std::string manifest;
  ExtractorSettings settings;
  async::Runtime runtime{async::RuntimeOptions{.threads = 2, .blocking_threads = 2}};
};

TEST_F(ExtractorProcess, the_folder_is_checked_against_the_manifest_before_a_run) {
  const std::string good = manifest;
  const std::string python_digest =
      crypto::sha256_hex(kavro::testing::read_file(fake.folder() / "python"));
  // The same digest in capitals is expected to fail, so the comparison is by exact text and not by
  // hexadecimal value.
  std::string upper_digest = python_digest;
  for (char& c : upper_digest)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    std::string manifest;
    std::string expected;
  };
  std::string upper_case = good;
  upper_case.replace(upper_case.find(python_digest), python_digest.size(), upper_digest);
  std::string missing = good;
  // The offset 9 is the length of "files":{ so the extra entry lands just inside the object, ahead
  // of the real ones, and its trailing comma keeps the JSON valid.
  missing.replace(missing.find("\"files\":{") + 9, 0, R"("gone.py":"00",)");
  const std::string folder_text = "ok " + fake.folder().string();
  // The good manifest comes last because a success is remembered in the shared context; placed
  // earlier, it could answer for the bad ones.
  const Case cases[] = {
      {"upper-case digest", upper_case, std::string(kEngineTampered)},
      {"listed file missing", missing, std::string(kEngineFileMissing)},
      {"not JSON", "{", std::string(kResolveFailed)},
      {"files not an object", R"({"files":[]})", std::string(kResolveFailed)},
      {"a digest that is no text", R"({"files":{"python":5}})", std::string(kEngineTampered)},
      {"the packaged set", good, folder_text},
  };
  for (const Case& c : cases) {
    settings.manifest = c.manifest;
    const auto checked = verify();
    EXPECT_EQ(checked ? "ok " + checked->string() : checked.error().message, c.expected) << c.name;
  }
}

TEST_F(ExtractorProcess, a_changed_file_fails_and_an_extra_one_is_ignored) {
  kavro::testing::write_file(fake.folder() / "extra.py", "print('never listed')");
  EXPECT_TRUE(verify());
  // The shared context already remembers the success above, so the changed file needs a fresh
  // memory to be noticed.
  VerifiedExtractorFolders fresh;
  const ResolveContext checking{cache, request_headers, fresh, root_slot};
  kavro::testing::write_file(fake.folder() / "engine/module.py", "changed = True\n");
  EXPECT_EQ(verify(checking).error().message, kEngineTampered);
  EXPECT_EQ(verify(checking).error().message, kEngineTampered)
      << "a failed folder is not remembered";
}

TEST_F(ExtractorProcess, a_verified_folder_is_not_read_again_but_python_is_looked_for) {
  ASSERT_TRUE(verify());
  // A second reading would miss this listed file, so success here shows that the remembered result
  // was used.
  stdfs::remove(fake.folder() / "engine/module.py");
  EXPECT_TRUE(verify());
  stdfs::remove(fake.folder() / "python");
  EXPECT_EQ(verify().error().message, kEngineNotInstalled);
  EXPECT_EQ(outcome(run("ok")), kEngineNotInstalled);
}

TEST_F(ExtractorProcess, the_child_is_started_isolated_with_a_private_empty_home) {
  ::setenv("PYTHONPATH", "/planted", 1);
  ::setenv("PYTHONHOME", "/planted", 1);
  ::setenv("APPDATA", "/planted", 1);
  // The planted variables must be set while the child is started. They are removed before the
  // first assertion that can leave the test, so a failure does not pass them on to later tests.
  const auto result = run("ok", kPublicScript);
  ::unsetenv("PYTHONPATH");
  ::unsetenv("PYTHONHOME");
  ::unsetenv("APPDATA");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->value("title", ""), "fake ok");
  const json::Value record = fake.record();
  // The link is absent from the arguments and travels as JSON on standard input.
  EXPECT_EQ(record["argv"], json::Value::array({(fake.folder() / "kavro_public.py").string()}));
  EXPECT_EQ(record["flags"]["isolated"], 1);
  EXPECT_EQ(record["flags"]["dont_write_bytecode"], 1);
  EXPECT_EQ(record["cwd"], fake.folder().string());
  EXPECT_EQ(record["stdin"], R"({"url":"https://fake.test/ok"})");
  const json::Value& env = record["env"];
  EXPECT_TRUE(env["PYTHONPATH"].is_null());
  EXPECT_TRUE(env["PYTHONHOME"].is_null());
  EXPECT_TRUE(env["APPDATA"].is_null());
  const std::string home = env["HOME"].get<std::string>();
  // The home lies under the runtime root, is open to its owner alone and starts empty. The XDG
  // folders point to it too, so the real user's settings and caches are not picked up through
  // them.
  EXPECT_TRUE(home.starts_with((temp / "root" / "video-download").string())) << home;
  EXPECT_EQ(env["XDG_CONFIG_HOME"], home);
  EXPECT_EQ(env["XDG_CACHE_HOME"], home);
  EXPECT_EQ(record["homeMode"], "0o700");
  EXPECT_EQ(record["homeEntries"], json::Value::array());
  EXPECT_FALSE(stdfs::exists(home)) << "the home goes with the run";
  EXPECT_EQ(record["nice"], process::kBelowNormalPriority);
}

TEST_F(ExtractorProcess, replies_are_judged_by_size_then_json_then_exit_code_and_ok) {
  // 23 is the length of {"ok":true,"result":""}, so wrapping this string in that envelope gives a
  // reply of exactly 8,000,000 bytes.
  const std::string x(8'000'000 - 23, 'x');
  const std::string null_details =
      R"({"engineVersion":null,"exceptionType":null,"layer":null,"reason":null,"technicalReason":null})";
  struct Case {
    std::string mode;
    std::string expected;
  };
  // The expected success is parsed and written again so that it has the compact form outcome()
  // gives. A success without a result is still a success and reads as null.
  const Case cases[] = {
      {"newline",
       "ok " +
           json::write_compact(
               json::parse(
                   R"({"title":"fake newline","formats":[{"url":"https://media.test/fake.mp4","height":720}]})")
                   .value())},
      {"logline", std::string(kReplyInvalid)},
      {"exact", "ok \"" + x + "\""},
      {"over", std::string(kReplyTooLarge)},
      {"noresult", "ok null"},
      {"exit1", "LOGIN_REQUIRED: " + null_details},
      {"blocked", "URL_BLOCKED"},
      {"numbercode",
       R"(EXTRACTOR_FAILED: {"engineVersion":null,"exceptionType":null,"layer":"engine","reason":"原因","technicalReason":null})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(run(c.mode)), c.expected) << c.mode;
}

TEST_F(ExtractorProcess, a_child_past_the_time_limit_is_killed) {
  // Three seconds must be enough for the interpreter to start and record its pid, or the assertion
  // on the pid fails before the kill can be checked.
  settings.time_limit = std::chrono::milliseconds(3000);
  EXPECT_EQ(outcome(run("sleep")), kExtractorTimedOut);
  const int pid = fake.started_pid();
  ASSERT_NE(pid, 0) << "no interpreter started";
  // Signal 0 only asks whether the process exists. ESRCH means that it is gone and reaped, since
  // an unreaped child would still be found.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

class ResolveRoutes : public ExtractorProcess {
protected:
  ResolverSettings resolver_settings() {
    ResolverSettings resolver;
    resolver.extractor = settings;
    resolver.network.cloud_server_url = "https://cloud.kavro.test";
    return resolver;
  }
  std::string resolved(std::string link) {
    const ResolverSettings resolver = resolver_settings();
    const auto answer =
        async::testing::block_on(runtime, resolve_media_link(std::move(link), context, resolver));
    return answer ? serialize_resolved_media(*answer) : answer.error().message;
  }
  // The entry script of the last run, or "-" when none ran.
  std::string last_script() const {
    const stdfs::path record = fake.folder() / "record.json";
    if (!stdfs::exists(record))
      return "-";
    return stdfs::path(fake.record()["argv"][0].get<std::string>()).filename().string();
  }
};

TEST_F(ResolveRoutes, the_main_script_falls_back_to_the_public_one_unless_refused_for_good) {
  const std::string failure_details =
      R"({"engineVersion":null,"exceptionType":null,"layer":null,"reason":"fake failure","technicalReason":null})";
  json::Value both_failed = json::Value::object();
  both_failed["extractor"] = "EXTRACTOR_FAILED: " + failure_details;
  both_failed["publicResolver"] = std::string(kReplyTooLarge);
  struct Case {
    std::string link;
    std::string expected_start;
    std::string script;
  };
  // The last script run tells the route: a login refusal stops at the main script, mainfails and
  // bothfail go on to the public one, and the channel link starts none. The two manifest links end
  // at the public script with a single failure, not the combined RESOLVE_FAILED.
  const Case cases[] = {
      {"https://www.youtube.com/channel/x", std::string(kUnsupportedUrlType), "-"},
      {"https://fake.test/login", "LOGIN_REQUIRED: ", "kavro_extract.py"},
      {"https://fake.test/mainfails", R"({"title":"fake mainfails","streams":[{)",
       "kavro_public.py"},
      {"https://fake.test/bothfail", "RESOLVE_FAILED: " + json::write_compact(both_failed),
       "kavro_public.py"},
      {"https://fake.test/list.M3U8", "EXTRACTOR_FAILED: " + failure_details, "kavro_public.py"},
      {"https://fake.test/manifest.mpd?x=1", "EXTRACTOR_FAILED: ", "kavro_public.py"},
  };
  for (const Case& c : cases) {
    // Without this, a case that starts no script would see the record of the case before it.
    stdfs::remove(fake.folder() / "record.json");
    const std::string answer = resolved(c.link);
    EXPECT_TRUE(answer.starts_with(c.expected_start)) << c.link << ": " << answer;
    EXPECT_EQ(last_script(), c.script) << c.link;
  }
  const std::string fallback = resolved("https://fake.test/mainfails");
  EXPECT_NE(fallback.find(R"("fallbackUsed":true)"), std::string::npos) << fallback;
  EXPECT_NE(fallback.find(R"("engineVersion":"2023.03.04")"), std::string::npos) << fallback;
}

TEST_F(ResolveRoutes, a_cancelled_request_ends_its_extractor_child) {
  const ResolverSettings resolver = resolver_settings();
  const LinkResolve resolve = [this, &resolver](std::string link) {
    return resolve_media_link(std::move(link), context, resolver);
  };
  // The resolve and the cancel meet in this table through the same id.
  async::JobTable pending(kMaxPendingResolves);
  const std::string id = "0c5e2a1e-0b5e-4c43-9a2d-7d2f1b3c4a51";
  // The resolve runs on its own thread because block_on waits for it. The future is declared after
  // the objects the lambda refers to, and its destructor waits for the thread, so an early exit
  // from the test leaves no dangling references.
  auto answer = std::async(std::launch::async, [&] {
    return async::testing::block_on(
        runtime, resolve_download_link("https://fake.test/sleep", id, resolve, pending, {}));
  });
  // The child has started once it has written its record.
  ASSERT_TRUE(async::testing::eventually([&] {
    return stdfs::exists(fake.folder() / "record.json") && fake.record().contains("pid");
  }));
  const int pid = fake.record()["pid"].get<int>();
  ASSERT_TRUE(cancel_resolve_request(id, pending));
  const Result<std::string> outcome = answer.get();
  EXPECT_EQ(outcome ? *outcome : outcome.error().message, kResolveCancelled);
  // Killed as the request let go of it; the reaping may follow a moment later.
  EXPECT_TRUE(async::testing::eventually([pid] { return extractor_child_ended(pid); }))
      << "the extractor outlived its request";
}

} // namespace
} // namespace kavro::download::testing
