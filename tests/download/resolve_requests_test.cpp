/*
 * Drives the resolve and cancel commands through the command registry, with a fake resolver whose
 * answers the test can hold back. start sends a command and returns a future; the service then
 * calls fake_resolve, where a held link waits until release_ is sent true or a cancel destroys the
 * coroutine. Tests read service.pending_resolves to learn when a request is registered, and
 * dropped to learn that a cancelled one has ended. A held request has to be released or cancelled
 * before its future can be read.
 */
#include "core/async/runtime.hpp"
#include "core/async/time.hpp"
#include "core/async/watch.hpp"
#include "core/uuid.hpp"
#include "download/download_commands.hpp"
#include "tests/core/async/support.hpp"
#include "tests/download/download_fixture.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/fake_app_handle.hpp"

#include <atomic>
#include <cctype>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <mutex>

namespace kavro::download::testing {
namespace {

// The four identifiers differ in their last digit alone, and their hex letters are lower case, so
// upper_cased_id gives a different text for the same UUID.
constexpr std::string_view kIdA = "6f1c2a1e-0b5e-4c43-9a2d-7d2f1b3c4a51";
constexpr std::string_view kIdB = "6f1c2a1e-0b5e-4c43-9a2d-7d2f1b3c4a52";
constexpr std::string_view kIdC = "6f1c2a1e-0b5e-4c43-9a2d-7d2f1b3c4a53";
constexpr std::string_view kIdD = "6f1c2a1e-0b5e-4c43-9a2d-7d2f1b3c4a54";

std::string upper_cased_id(std::string_view id) {
  std::string upper(id);
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

// Resolves that wait for the test: a link "hold:..." answers once released, "fail" fails at
// once, anything else answers at once with the link as title.
class ResolveRequests : public DownloadStateFixture {
protected:
  void SetUp() override {
    DownloadStateFixture::SetUp();
    service.check_url = stand_in_url_policy;
    // The job runner ends at once, so no download work runs beside the resolves under test.
    service.runner = [](async::JobGuard) -> boost::asio::awaitable<void> { co_return; };
    service.resolve = [this](std::string link) { return fake_resolve(std::move(link)); };
    ASSERT_TRUE(register_download_commands(registry, service));
  }

  boost::asio::awaitable<Result<ResolvedMedia>> fake_resolve(std::string link) {
    // Lives in the coroutine's frame, so its destructor also runs when the frame is destroyed
    // while suspended. That path leaves finished false and is counted; each normal return sets
    // finished first and is not.
    struct Dropped {
      std::atomic<int>* count;
      bool finished = false;
      ~Dropped() {
        if (!finished)
          count->fetch_add(1);
      }
    } guard{&dropped};
    if (link == "fail") {
      guard.finished = true;
      co_return fail(std::string("RESOLVE_FAILED: fake"));
    }
    if (link.starts_with("hold:")) {
      auto released = release_.subscribe();
      // The value is read before the first wait, so a resolve that starts after the release goes
      // straight through.
      while (!*released.borrow_and_update())
        co_await released.changed();
    }
    guard.finished = true;
    ResolvedMedia media;
    media.title = link;
    co_return media;
  }

  // The url and id are pasted into the JSON without escaping, so they must hold no quotes or
  // backslashes. With no id the requestId field is left out altogether, which is the form of a
  // request that cannot be named in a cancel.
  std::future<shell::Reply> start(std::string url, std::optional<std::string_view> id) {
    std::string args = R"({"url":")" + url + "\"";
    if (id)
      args += R"(,"requestId":")" + std::string(*id) + "\"";
    return kavro::testing::start_command(registry, app, runtime, lane, "video_download_resolve",
                                         args + "}");
  }
  // Blocks until the reply comes. A "hold:" link may be passed only where the command is expected
  // to refuse it, or the test waits on a release that it cannot send.
  shell::Reply resolve(std::string url, std::optional<std::string_view> id) {
    return start(std::move(url), id).get();
  }
  shell::Reply cancel(std::string_view id) {
    return kavro::testing::start_command(registry, app, runtime, lane,
                                         "video_download_cancel_resolve",
                                         R"({"requestId":")" + std::string(id) + "\"}")
        .get();
  }
  std::size_t pending_count() { return service.pending_resolves.size(); }
  // A future from start does not mean that the request is registered yet, since its task does that
  // later. Tests wait here before they rely on how many are running.
  bool wait_pending(std::size_t count) {
    return async::testing::eventually([&] { return pending_count() == count; });
  }
  static shell::Reply failure(std::string_view text) {
    return shell::Reply::failure(std::string(text));
  }
  // The replies are compared as whole text, so the field order and the empty streams list must
  // match what the fake's otherwise default ResolvedMedia is written as.
  static std::string answer_for(std::string_view title) {
    return R"({"title":")" + std::string(title) + R"(","streams":[]})";
  }

  // Sent true once the held resolves may answer.
  async::watch::Sender<bool> release_ = async::watch::channel<bool>(false).first;
  std::atomic<int> dropped{0};
  shell::CommandRegistry registry;
  kavro::testing::FakeAppHandle app;
  // Members are destroyed in reverse order: the runtime goes before the registry, the counter and
  // release_, which its tasks use.
  async::Runtime runtime{async::RuntimeOptions{2, 4}};
  shell::SerialLane lane;
};

TEST_F(ResolveRequests, identifiers_must_be_uuids_in_a_standard_form) {
  struct Case {
    std::string id;
    bool accepted;
  };
  // The 32 characters without hyphens, the braces and the "urn:uuid:" prefix are accepted. One
  // character too few, an empty text and a leading space are refused, by both commands alike.
  const Case cases[] = {
      {"", false},
      {std::string(35, 'a'), false},
      {std::string(32, 'A'), true},
      {"{" + std::string(kIdA) + "}", true},
      {"urn:uuid:" + std::string(kIdA), true},
      {" " + std::string(kIdA), false},
      {std::string(kIdA), true},
  };
  for (const Case& c : cases) {
    const shell::Reply resolved = resolve("https://m.example/a", c.id);
    const shell::Reply cancelled = cancel(c.id);
    if (c.accepted) {
      EXPECT_EQ(resolved, shell::Reply::success(answer_for("https://m.example/a"))) << c.id;
      // The resolve has already ended here, so "null" only says that the identifier was well
      // formed, not that a request was stopped.
      EXPECT_EQ(cancelled, shell::Reply::success("null")) << c.id;
    } else {
      EXPECT_EQ(resolved, failure(kResolveIdInvalid)) << c.id;
      EXPECT_EQ(cancelled, failure(kResolveIdInvalid)) << c.id;
    }
  }
  EXPECT_EQ(resolve("https://m.example/b", std::nullopt),
            shell::Reply::success(answer_for("https://m.example/b")));
  EXPECT_EQ(pending_count(), 0u);
}

TEST_F(ResolveRequests, three_run_at_once_and_a_running_identifier_is_not_taken_twice) {
  auto a = start("hold:a", kIdA);
  auto b = start("hold:b", kIdB);
  ASSERT_TRUE(wait_pending(2));
  // A repeated identifier gets the same answer as a full queue. The third slot is still free, as
  // the next start shows.
  EXPECT_EQ(resolve("hold:again", kIdA), failure(kResolveQueueFull)) << "fewer than three run";
  const std::string upper = upper_cased_id(kIdA);
  // Identifiers are compared as text: the upper-case spelling of a running one counts as a new
  // request and takes the third slot.
  auto c = start("hold:c", upper);
  ASSERT_TRUE(wait_pending(3));
  EXPECT_EQ(resolve("https://m.example/d", kIdD), failure(kResolveQueueFull));
  // A request without an identifier counts against the limit of three too.
  EXPECT_EQ(resolve("https://m.example/d", std::nullopt), failure(kResolveQueueFull));
  release_.send(true);
  EXPECT_EQ(a.get(), shell::Reply::success(answer_for("hold:a")));
  EXPECT_EQ(b.get(), shell::Reply::success(answer_for("hold:b")));
  EXPECT_EQ(c.get(), shell::Reply::success(answer_for("hold:c")));
  // kIdD was refused above while three ran; it is accepted now because the finished requests gave
  // their slots back.
  EXPECT_EQ(resolve("https://m.example/d", kIdD),
            shell::Reply::success(answer_for("https://m.example/d")));
}

TEST_F(ResolveRequests, a_cancel_stops_its_own_request_only) {
  auto a = start("hold:a", kIdA);
  auto b = start("hold:b", kIdB);
  ASSERT_TRUE(wait_pending(2));
  EXPECT_EQ(cancel(kIdC), shell::Reply::success("null")) << "unknown: nothing happens";
  EXPECT_EQ(cancel(upper_cased_id(kIdA)), shell::Reply::success("null"))
      << "another spelling is another name";
  EXPECT_EQ(cancel(kIdA), shell::Reply::success("null"));
  EXPECT_EQ(a.get(), failure(kResolveCancelled));
  // The count is read right after the reply, so the coroutine must be destroyed before the
  // cancelled resolve answers.
  EXPECT_EQ(dropped.load(), 1) << "the resolve was stopped, not left running";
  EXPECT_EQ(pending_count(), 1u);
  release_.send(true);
  EXPECT_EQ(b.get(), shell::Reply::success(answer_for("hold:b")));
}

// The page cancels a resolve right after sending it: the cancel, which answers at once, must
// still find the request the resolve's task has not registered yet, or the resolve runs on to its
// end. A missed cancel leaves the held resolve waiting: the round's wait reports it.
TEST_F(ResolveRequests, a_cancel_sent_right_behind_its_resolve_stops_it) {
  // Whether the cancel overtakes the registration depends on timing, so the case is repeated, each
  // round with a fresh identifier. release_ is never sent here: only the cancel can end a round.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string id = Uuid::new_v4().to_string();
    auto resolved = start("hold:" + id, id);
    EXPECT_EQ(cancel(id), shell::Reply::success("null"));
    // The bounded wait comes before get, which would otherwise block forever on a missed cancel.
    ASSERT_EQ(resolved.wait_for(kavro::testing::kHang), std::future_status::ready)
        << "the cancel missed the resolve sent before it";
    EXPECT_EQ(resolved.get(), failure(kResolveCancelled));
    EXPECT_EQ(pending_count(), 0u);
  }
}

TEST_F(ResolveRequests, a_failed_resolve_gives_its_identifier_back_at_once) {
  EXPECT_EQ(resolve("fail", kIdA), failure("RESOLVE_FAILED: fake"));
  // Checked without waiting: the entry has to be gone by the time the failure is answered, so that
  // the same identifier can be used in the next call.
  EXPECT_EQ(pending_count(), 0u);
  EXPECT_EQ(resolve("https://m.example/a", kIdA),
            shell::Reply::success(answer_for("https://m.example/a")));
}

} // namespace
} // namespace kavro::download::testing
