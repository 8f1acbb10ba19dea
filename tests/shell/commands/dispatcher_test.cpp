/*
 * Drives commands through the bridge, the dispatcher, the serial lane and the runtime, and checks
 * on which thread a handler runs, in what order replies arrive and what text they carry. The tests
 * put small handlers under real command names, because the registry takes no others, and the table
 * row of the name decides the mode and the store. Held mutexes and `Notify` objects keep a command
 * in the middle of its run, so that order is forced and not left to timing. Handlers refer to
 * locals of the test, so a test waits for their replies, or stops the lane or the runtime, before
 * it ends.
 */
#include "core/async/notify.hpp"
#include "shell/commands/dispatcher.hpp"
#include "tests/shell/commands/command_harness.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kavro::shell {
namespace {

namespace asio = boost::asio;
using testing::error_text;
using testing::invocation;
using testing::ReplyLog;

class Dispatch : public testing::CommandHarness {};

TEST_F(Dispatch, a_name_without_a_registered_handler_is_not_found) {
  ASSERT_TRUE(registry.add("app_version", [] { return Result<std::string>("1"); }));
  // `asset_query` is a real command without a handler here and gets the same answer as an invented
  // name. The empty name leaves two spaces in the text.
  for (const std::string name :
       {"App_Version", "app_versions", "app_versio", "no_such_command", "", "asset_query"}) {
    EXPECT_EQ(error_text(call(name)), "Command " + name + " not found");
  }
  EXPECT_EQ(call("app_version"), Reply::success(R"("1")"));
}

TEST_F(Dispatch, dispatch_leaves_an_unknown_invocation_with_the_caller_unanswered) {
  ReplyLog replies;
  // A named variable, because the checks below look at it after the dispatcher has refused it. The
  // command and the reply channel must not have been moved out, as the caller needs both to give
  // the answer itself.
  Invocation unknown = invocation("nothing_here", "{}", replies);
  EXPECT_FALSE(Dispatcher(registry, app, runtime, lane).dispatch_command(unknown));
  EXPECT_EQ(replies.size(), 0u);
  EXPECT_EQ(unknown.command, "nothing_here");
  ASSERT_TRUE(unknown.reply);
}

TEST_F(Dispatch, an_inline_command_runs_on_the_delivering_thread_and_answers_before_returning) {
  // A plain variable is enough here: the handler runs on this same thread, inside `invoke`.
  std::thread::id ran_on;
  ASSERT_TRUE(registry.add("app_version", [&] {
    ran_on = std::this_thread::get_id();
    return Result<std::string>("1.2");
  }));
  ReplyLog replies;
  bridge().invoke(invocation("app_version", "{}", replies));
  // There is no wait before this check on purpose: the reply has to be there when `invoke`
  // returns.
  EXPECT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies.only(), Reply::success(R"("1.2")"));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// A serial command blocked on a lock must not hold up the delivering thread, nor be overtaken
// by the serial commands that arrived after it.
TEST_F(Dispatch, serial_commands_run_one_at_a_time_in_arrival_order_off_the_delivering_thread) {
  std::mutex gate;
  // Held before anything is invoked, so the save blocks inside its handler until the test lets go.
  std::unique_lock held(gate);
  std::mutex order_mutex;
  std::vector<std::string> order;
  std::atomic<int> running = 0;
  std::atomic<int> overlapped = 0;
  std::atomic<std::thread::id> ran_on;
  // Notes that a handler has begun, and counts an overlap if another one has not yet left. The
  // order has a mutex of its own, so that an entry can be recorded while the gate is held.
  auto enter = [&](std::string name) {
    if (++running > 1)
      ++overlapped;
    std::lock_guard lock(order_mutex);
    order.push_back(std::move(name));
  };
  ASSERT_TRUE(registry.add(
      "ai_save_project",
      [&](json::Value) {
        enter("save");
        ran_on = std::this_thread::get_id();
        std::lock_guard wait(gate);
        // Counted down only after the gate has opened, so the save counts as running for the whole
        // of its wait and a list that started meanwhile would show as an overlap.
        --running;
        return Result<std::string>("saved");
      },
      arg<json::Value>("project")));
  ASSERT_TRUE(registry.add("ai_list_projects", [&] {
    enter("list");
    --running;
    return Result<std::vector<std::string>>(std::vector<std::string>{});
  }));
  ASSERT_TRUE(registry.add("app_version", [] { return Result<std::string>("1"); }));

  ReplyLog replies;
  // Each call builds a new bridge and dispatcher. The order still holds between them because they
  // all share the fixture's lane.
  bridge().invoke(invocation("ai_save_project", R"({"project":{}})", replies));
  bridge().invoke(invocation("ai_list_projects", "{}", replies));
  bridge().invoke(invocation("app_version", "{}", replies));
  // Only the inline command can have answered: the save is behind the gate and the list is behind
  // the save.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies.entries()[0].command, "app_version");

  held.unlock();
  ASSERT_TRUE(replies.wait_for(3));
  const auto entries = replies.entries();
  EXPECT_EQ(entries[1].command, "ai_save_project");
  EXPECT_EQ(entries[1].reply, Reply::success(R"("saved")"));
  EXPECT_EQ(entries[2].command, "ai_list_projects");
  EXPECT_EQ(order, (std::vector<std::string>{"save", "list"}));
  EXPECT_EQ(overlapped.load(), 0);
  EXPECT_NE(ran_on.load(), std::this_thread::get_id());
}

// The page sends a save and then a render: the render starts only once the save has answered,
// however long the save waits on its lock, while an inline call still answers at once.
TEST_F(Dispatch, a_task_command_behind_unfinished_serial_commands_starts_once_they_have_answered) {
  std::mutex gate;
  std::unique_lock held(gate);
  ReplyLog replies;
  std::atomic<bool> render_saw_the_save_answered = false;
  ASSERT_TRUE(registry.add(
      "ai_save_project",
      [&](json::Value) {
        std::lock_guard wait(gate);
        return Result<std::string>("saved");
      },
      arg<json::Value>("project")));
  ASSERT_TRUE(registry.add(
      "ai_render_project",
      [&](JobRegistration, std::string job,
          std::string project) -> asio::awaitable<Result<std::string>> {
        // Looks for the save's reply at the moment the render starts. `entries()` gives a copy
        // taken under the log's lock, so it can be searched while other threads add replies.
        render_saw_the_save_answered =
            std::ranges::any_of(replies.entries(), [](const auto& entry) {
              return entry.command == "ai_save_project";
            });
        co_return job + ":" + project;
      },
      arg<std::string>("jobId"), arg<std::string>("projectId")));
  ASSERT_TRUE(registry.add("app_version", [] { return Result<std::string>("1"); }));

  const CommandBridge calls = bridge();
  calls.invoke(invocation("ai_save_project", R"({"project":{}})", replies));
  calls.invoke(invocation("ai_render_project", R"({"jobId":"j","projectId":"p"})", replies));
  calls.invoke(invocation("app_version", "{}", replies));
  // The gate is still held, so this one reply shows that the inline command waited for neither of
  // the two sent before it.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies.entries()[0].command, "app_version");

  held.unlock();
  ASSERT_TRUE(replies.wait_for(3));
  const auto entries = replies.entries();
  EXPECT_EQ(entries[1].command, "ai_save_project");
  EXPECT_EQ(entries[2].command, "ai_render_project");
  EXPECT_EQ(entries[2].reply, Reply::success(R"("j:p")"));
  EXPECT_TRUE(render_saw_the_save_answered);
}

// The program closes while a serial command waits on a lock: stopping the lane waits for that
// command, which then answers nothing, and what was queued behind it, serial or task, never runs.
TEST_F(Dispatch, a_stopping_lane_waits_for_its_running_command_and_drops_what_is_queued) {
  std::mutex gate;
  std::unique_lock held(gate);
  std::atomic<bool> save_entered = false;
  std::atomic<bool> save_returned = false;
  std::atomic<int> queued_runs = 0;
  ASSERT_TRUE(registry.add(
      "ai_save_project",
      [&](json::Value) {
        // Set before the handler blocks, so the test can tell a command that is running from one
        // that is only queued.
        save_entered = true;
        std::lock_guard wait(gate);
        // Set only once the gate is open, so it is true just when the command has got past its
        // wait.
        save_returned = true;
        return Result<std::string>("saved");
      },
      arg<json::Value>("project")));
  ASSERT_TRUE(registry.add("ai_list_projects", [&] {
    ++queued_runs;
    return Result<std::vector<std::string>>(std::vector<std::string>{});
  }));
  // A task of the same store, which waits for the save's answer.
  ASSERT_TRUE(registry.add(
      "ai_import_music",
      [&](std::string) -> asio::awaitable<Result<std::string>> {
        ++queued_runs;
        co_return std::string();
      },
      arg<std::string>("projectId")));

  ReplyLog replies;
  const CommandBridge calls = bridge();
  calls.invoke(invocation("ai_save_project", R"({"project":{}})", replies));
  calls.invoke(invocation("ai_list_projects", "{}", replies));
  calls.invoke(invocation("ai_import_music", R"({"projectId":"p"})", replies));
  // Without this wait, `stop()` could find the save still queued and drop it, and the test would
  // never see a running command.
  ASSERT_TRUE(kavro::testing::eventually([&] { return save_entered.load(); }));

  // Decided by order: what stop() finds as it returns. The command is let go only once the lane
  // is stopping, so a stop() that returned without waiting for it finds it still held.
  std::atomic<bool> save_had_returned = false;
  // `stop()` blocks until the save has ended, and the save waits for a gate that this thread
  // holds. Called from here it would never return, so it gets a thread of its own.
  std::thread stopping([&] {
    lane.stop();
    save_had_returned = save_returned.load();
  });
  // The gate opens only after the lane is known to be stopping. Opened earlier, the save could end
  // and the lane go on to the list before the stop took hold.
  ASSERT_TRUE(kavro::testing::eventually([&] { return lane.stopping(); }));
  held.unlock();
  stopping.join();
  EXPECT_TRUE(save_had_returned) << "the lane stopped under its running command";

  // A stopped lane takes nothing more.
  calls.invoke(invocation("ai_list_projects", "{}", replies));
  // Counts all four invocations: the save that ran, the two dropped from the queue and the one
  // sent after the stop.
  EXPECT_EQ(replies.size(), 0u);
  EXPECT_EQ(queued_runs.load(), 0);
}

// A dispatcher whose failure log the test reads.
class ThrowingHandlers : public testing::CommandHarness {
protected:
  // Differs from the harness's bridge in the last argument of the dispatcher, which receives the
  // failure lines. The lock is needed because serial and task handlers fail on other threads than
  // the test's.
  CommandBridge logging_bridge() {
    return CommandBridge(Dispatcher(registry, app, runtime, lane,
                                    [this](std::string_view line) {
                                      std::lock_guard lock(mutex);
                                      lines.emplace_back(line);
                                    }),
                         BridgeOptions{std::string(testing::kAppOrigin), [] { return true; }});
  }
  // Like the harness's `call`, but through the logging bridge. Callers read the log as soon as it
  // returns, so they depend on the failure line being written before the reply is sent.
  Reply call_logged(std::string command, std::string args_json = "{}") {
    ReplyLog replies;
    logging_bridge().invoke(invocation(std::move(command), std::move(args_json), replies));
    EXPECT_TRUE(replies.wait_for(1));
    return replies.only();
  }
  std::vector<std::string> logged() {
    std::lock_guard lock(mutex);
    return lines;
  }

  std::mutex mutex;
  std::vector<std::string> lines;
};

// Every mode answers a handler that throws, with our text and never the cause; the cause goes to
// the log on one line, and the mode goes on serving the next command.
TEST_F(ThrowingHandlers, are_answered_in_every_mode_and_logged_with_the_command_and_cause) {
  // `next` is a second command of the same mode, called after the one that throws to show that the
  // mode still works.
  struct Case {
    const char* mode;
    std::string command;
    std::string next;
    std::string cause;
  };
  const Case cases[] = {
      {"inline", "app_version", "machine_fingerprint", "inline handler broke"},
      {"serial", "ai_service_preferences", "ai_list_providers", "serial handler broke"},
      {"task", "asset_pick_files", "pick_apk_file", "task handler broke\non two lines"},
      {"task, no std::exception", "local_connected_device_ids", "pick_tool_folder",
       "an exception that is no std::exception"},
  };
  ASSERT_TRUE(registry.add("app_version", []() -> Result<std::string> {
    throw std::runtime_error("inline handler broke");
  }));
  ASSERT_TRUE(registry.add("machine_fingerprint", [] { return Result<std::string>("next"); }));
  ASSERT_TRUE(registry.add("ai_service_preferences", []() -> Result<std::string> {
    throw std::runtime_error("serial handler broke");
  }));
  ASSERT_TRUE(registry.add("ai_list_providers", [] { return Result<std::string>("next"); }));
  ASSERT_TRUE(
      registry.add("asset_pick_files", []() -> asio::awaitable<Result<std::vector<std::string>>> {
        // Goes through the executor once, so the exception is thrown after the task has been
        // suspended and resumed and not in its first step.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        throw std::logic_error("task handler broke\non two lines");
      }));
  ASSERT_TRUE(
      registry.add("pick_apk_file", []() -> asio::awaitable<Result<std::optional<std::string>>> {
        co_return std::optional<std::string>("next");
      }));
  ASSERT_TRUE(registry.add("local_connected_device_ids",
                           []() -> asio::awaitable<Result<std::vector<std::string>>> {
                             // An `int`, to reach the handling of exceptions that do not derive
                             // from `std::exception`. The `co_return` after it never runs but has
                             // to stay: it makes the lambda a coroutine, and without it the throw
                             // would happen in the plain call that creates the task.
                             throw 7;
                             co_return std::vector<std::string>{};
                           }));
  ASSERT_TRUE(
      registry.add("pick_tool_folder", []() -> asio::awaitable<Result<std::optional<std::string>>> {
        co_return std::optional<std::string>("next");
      }));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::string cause = c.cause;
    // The log keeps a failure on one line, so a line break in the cause is expected as a space:
    // `broke\non two lines` becomes `broke on two lines`.
    std::ranges::replace(cause, '\n', ' ');
    EXPECT_EQ(call_logged(c.command), Reply::failure(kCommandBroke));
    ASSERT_FALSE(logged().empty());
    EXPECT_EQ(logged().back(), "command " + c.command + " ended abnormally: " + cause);
    EXPECT_EQ(call_logged(c.next), Reply::success(R"("next")"));
  }
  // Four cases threw and four `next` commands answered, so exactly four lines are due.
  EXPECT_EQ(logged().size(), std::size(cases)) << "a command that answers logs nothing";
}

TEST_F(Dispatch, a_task_command_returns_at_once_and_answers_from_the_runtime) {
  // Holds the handler until the test has seen `invoke` return without a reply.
  async::Notify release;
  std::atomic<std::thread::id> ran_on;
  ASSERT_TRUE(registry.add(
      "asset_get",
      [&](std::vector<std::string> ids) -> asio::awaitable<Result<std::vector<std::string>>> {
        co_await release.notified();
        ran_on = std::this_thread::get_id();
        co_return ids;
      },
      arg<std::vector<std::string>>("ids")));
  ReplyLog replies;
  bridge().invoke(invocation("asset_get", R"({"ids":["a","b"]})", replies));
  EXPECT_EQ(replies.size(), 0u);
  // This may come before the handler has reached its wait. The test therefore depends on `Notify`
  // keeping the signal for a waiter that arrives later.
  release.notify_one();
  ASSERT_TRUE(replies.wait_for(1));
  EXPECT_EQ(replies.only(), Reply::success(R"(["a","b"])"));
  EXPECT_NE(ran_on.load(), std::this_thread::get_id());
}

TEST_F(Dispatch, task_replies_arrive_in_the_order_the_tasks_end_each_on_its_own_invocation) {
  async::Notify release_first;
  ASSERT_TRUE(registry.add(
      "asset_file",
      [&](std::string id, std::string action) -> asio::awaitable<Result<std::string>> {
        co_await release_first.notified();
        co_return id + ":" + action;
      },
      arg<std::string>("id"), arg<std::string>("action")));
  ASSERT_TRUE(registry.add(
      "asset_transfers",
      [](std::uint32_t offset, std::uint32_t limit) -> asio::awaitable<Result<json::Value>> {
        // A braced list of two numbers becomes a JSON array, so offset 1 and limit 2 are answered
        // as `[1,2]`.
        co_return json::Value{offset, limit};
      },
      arg<std::uint32_t>("offset"), arg<std::uint32_t>("limit")));

  ReplyLog replies;
  const CommandBridge calls = bridge();
  calls.invoke(invocation("asset_file", R"({"id":"x","action":"open"})", replies));
  calls.invoke(invocation("asset_transfers", R"({"offset":1,"limit":2})", replies));
  // The command sent first is still held, so the first reply can only be that of the second.
  // Releasing the other after this point fixes the order of the two.
  ASSERT_TRUE(replies.wait_for(1));
  release_first.notify_one();
  ASSERT_TRUE(replies.wait_for(2));
  const auto entries = replies.entries();
  EXPECT_EQ(entries[0].command, "asset_transfers");
  EXPECT_EQ(entries[0].reply, Reply::success("[1,2]"));
  EXPECT_EQ(entries[1].command, "asset_file");
  EXPECT_EQ(entries[1].reply, Reply::success(R"("x:open")"));
}

// The page saves, loads, clears and loads its login back to back while the save is still being
// written: each command of the store answers in the order sent and sees the ones before it,
// whether it is a task or inline; a command of no store answers at once beside them, and an
// inline command that had to wait runs off the delivering thread.
TEST_F(Dispatch, commands_of_one_store_answer_in_the_order_sent_whatever_their_mode) {
  async::Notify written;
  std::mutex stored_mutex;
  std::optional<std::string> stored;
  std::atomic<std::thread::id> load_ran_on;
  ASSERT_TRUE(registry.add(
      "save_login_session",
      [&](std::string session) -> asio::awaitable<Status> {
        // The wait comes before the lock, so the mutex is not held while the task is suspended.
        co_await written.notified();
        std::lock_guard lock(stored_mutex);
        stored = session;
        co_return Status{};
      },
      arg<std::string>("sessionJson")));
  ASSERT_TRUE(registry.add("load_login_session", [&] {
    // Both loads write this, so after five replies it holds the thread of the later one.
    load_ran_on = std::this_thread::get_id();
    std::lock_guard lock(stored_mutex);
    return Result<std::optional<std::string>>(stored);
  }));
  ASSERT_TRUE(registry.add("clear_login_session", [&] {
    std::lock_guard lock(stored_mutex);
    stored.reset();
    return Status{};
  }));
  ASSERT_TRUE(registry.add("app_version", [] { return Result<std::string>("1"); }));

  ReplyLog replies;
  const CommandBridge calls = bridge();
  calls.invoke(invocation("save_login_session", R"({"sessionJson":"s"})", replies));
  calls.invoke(invocation("load_login_session", "{}", replies));
  calls.invoke(invocation("clear_login_session", "{}", replies));
  calls.invoke(invocation("load_login_session", "{}", replies));
  calls.invoke(invocation("app_version", "{}", replies));
  // Four commands of the login store have been sent and only the one outside it has answered. The
  // two loads and the clear are quick, so nothing but the unfinished save holds them back.
  EXPECT_EQ(replies.size(), 1u) << "a command answered before the save it was sent after";

  written.notify_one();
  ASSERT_TRUE(replies.wait_for(5));
  const auto entries = replies.entries();
  // The first load sees the text the save stored, `"s"`. The clear then empties it, so the second
  // load answers null, as do the save and the clear, which have no value to give.
  const std::vector<std::pair<std::string, Reply>> expected = {
      {"app_version", Reply::success(R"("1")")},
      {"save_login_session", Reply::success("null")},
      {"load_login_session", Reply::success(R"("s")")},
      {"clear_login_session", Reply::success("null")},
      {"load_login_session", Reply::success("null")},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(entries[i].command, expected[i].first) << i;
    EXPECT_EQ(entries[i].reply, expected[i].second) << i;
  }
  // Had the load run inside its `invoke`, this would be the test's own thread.
  EXPECT_NE(load_ran_on.load(), std::this_thread::get_id());
}

// A task still running when the runtime stops is aborted: that is no broken handler, and the
// page it would answer is going away, so it answers nothing and logs nothing.
TEST_F(ThrowingHandlers, a_task_the_runtime_aborts_answers_nothing_and_logs_nothing) {
  async::Notify never;
  std::atomic<bool> entered = false;
  ASSERT_TRUE(
      registry.add("asset_pick_files", [&]() -> asio::awaitable<Result<std::vector<std::string>>> {
        entered = true;
        // Nothing ever signals this, so only the shutdown can end the task.
        co_await never.notified();
        co_return std::vector<std::string>{};
      }));
  ReplyLog replies;
  logging_bridge().invoke(invocation("asset_pick_files", "{}", replies));
  // Makes sure that the shutdown meets a task already running and not one that has yet to start.
  ASSERT_TRUE(kavro::testing::eventually([&] { return entered.load(); }));
  runtime.shutdown();
  // Checked without a wait, so what counts is the state when `shutdown()` returns.
  EXPECT_EQ(replies.size(), 0u);
  EXPECT_EQ(logged(), std::vector<std::string>{});
}

// asset_query with a handler that records what it was given.
class AssetQuery : public testing::CommandHarness {
protected:
  void SetUp() override {
    // The descriptors must follow the handler's parameters and the table's row in the same order,
    // because the registry compares them position by position.
    ASSERT_TRUE(registry.add(
        "asset_query",
        [this](std::string query, std::string kind, std::string source, std::string tag,
               std::string sort, std::uint32_t offset, std::uint32_t limit,
               std::optional<std::string> collection,
               std::optional<json::Value> advanced) -> asio::awaitable<Result<json::Value>> {
          // Counts only the runs whose arguments were all read; the tests use it to show that a
          // refused call never came this far.
          ++runs;
          // The five texts are joined in parameter order, so `q`, `k`, `s`, `t`, `o` must give
          // `qksto`, and two swapped arguments would show. A missing `advanced` is answered as the
          // text `absent`, which keeps it apart from a null.
          co_return json::Value{{"query", query + kind + source + tag + sort},
                                {"offset", offset},
                                {"limit", limit},
                                {"collection", collection ? json::Value(*collection) : nullptr},
                                {"advanced", advanced ? *advanced : json::Value("absent")}};
        },
        arg<std::string>("query"), arg<std::string>("kind"), arg<std::string>("source"),
        arg<std::string>("tag"), arg<std::string>("sort"), arg<std::uint32_t>("offset"),
        arg<std::uint32_t>("limit"), arg<std::optional<std::string>>("collection"),
        arg<std::optional<json::Value>>("advanced")));
  }

  // Puts `limit` in as raw JSON, so a test can pass a number, a null or something of the wrong
  // type. An empty text leaves the key out altogether, which gives a different error from a null.
  static std::string args(std::string_view limit) {
    std::string text = R"({"query":"q","kind":"k","source":"s","tag":"t","sort":"o","offset":0)";
    if (!limit.empty())
      text += R"(,"limit":)" + std::string(limit);
    return text + "}";
  }

  // Atomic because the handler is a task and counts on a runtime thread while the test reads on
  // its own.
  std::atomic<int> runs{0};
};

TEST_F(AssetQuery, runs_without_its_optional_arguments) {
  EXPECT_EQ(
      call("asset_query", args("10")),
      Reply::success(
          R"({"query":"qksto","offset":0,"limit":10,"collection":null,"advanced":"absent"})"));
  EXPECT_EQ(runs, 1);
}

TEST_F(AssetQuery, refuses_a_missing_or_unreadable_limit_without_running_the_handler) {
  const std::string prefix = "invalid args `limit` for command `asset_query`: ";
  // The limit must be a whole number from 0 to 4294967295. 4294967296 is 2^32, one too many, and
  // the largest allowed value is tried after the loop to show that the bound itself passes.
  const std::pair<std::string, std::string> cases[] = {
      {"", "command asset_query missing required key limit"},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"2.5", "invalid type: floating point `2.5`, expected u32"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"null", "invalid type: null, expected u32"},
  };
  for (const auto& [limit, message] : cases) {
    EXPECT_EQ(error_text(call("asset_query", args(limit))), prefix + message) << limit;
  }
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(call("asset_query", args("4294967295")).ok);
  EXPECT_EQ(runs, 1);
}

TEST_F(AssetQuery, the_first_argument_in_reading_order_that_fails_ends_the_command) {
  // `limit` stands first in the text and is wrong, and so is `sort`, but arguments are read in the
  // table's order: `query` succeeds, `kind` is missing, and reading stops there.
  EXPECT_EQ(error_text(call("asset_query", R"({"limit":-1,"sort":1,"query":"q"})")),
            "invalid args `kind` for command `asset_query`: command asset_query missing required "
            "key kind");
  EXPECT_EQ(runs, 0);
}

TEST_F(Dispatch, optional_text_takes_null_as_absent_where_required_text_refuses_it) {
  // Written on a runtime thread without a lock of its own. That works because each `call` waits
  // for its reply before the test goes on, and the reply log's mutex puts the write before the
  // read.
  std::vector<std::optional<std::string>> seen;
  ASSERT_TRUE(registry.add(
      "set_active_local_clipboard",
      [&](std::optional<std::string> device) -> asio::awaitable<Status> {
        seen.push_back(device);
        co_return Status{};
      },
      arg<std::optional<std::string>>("deviceId")));
  ASSERT_TRUE(registry.add(
      "local_device_adb_status", [](std::string device) { return Result<std::string>(device); },
      arg<std::string>("deviceId")));

  EXPECT_EQ(call("set_active_local_clipboard", R"({"deviceId":null})"), Reply::success("null"));
  EXPECT_EQ(call("set_active_local_clipboard", R"({"deviceId":"d1"})"), Reply::success("null"));
  // The null must reach the handler as no value and not as an empty text.
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{std::nullopt, "d1"}));
  EXPECT_EQ(error_text(call("local_device_adb_status", R"({"deviceId":null})")),
            "invalid args `deviceId` for command `local_device_adb_status`: invalid type: null, "
            "expected a string");
}

TEST_F(Dispatch, byte_arguments_are_checked_and_an_absent_optional_flag_still_runs) {
  std::vector<std::string> seen;
  ASSERT_TRUE(registry.add(
      "upload_media_to_device",
      [&](std::string device, std::string name, std::vector<std::uint8_t> bytes,
          std::optional<bool> safe) -> asio::awaitable<Result<std::string>> {
        // Joins what the handler received into one text and keeps the flag's three states apart:
        // true, false and not given. Two bytes and no flag give `d/a.png/2/absent`.
        seen.push_back(device + "/" + name + "/" + std::to_string(bytes.size()) + "/" +
                       (safe ? (*safe ? "safe" : "unsafe") : "absent"));
        co_return std::string("ok");
      },
      arg<std::string>("deviceId"), arg<std::string>("fileName"),
      arg<std::vector<std::uint8_t>>("bytes"), arg<std::optional<bool>>("safeMediaName")));

  // 1 fits in a byte and 256 does not. The error names the whole argument and not the position of
  // the bad element.
  EXPECT_EQ(error_text(call("upload_media_to_device",
                            R"({"deviceId":"d","fileName":"a.png","bytes":[1,256]})")),
            "invalid args `bytes` for command `upload_media_to_device`: invalid value: integer "
            "`256`, expected u8");
  EXPECT_EQ(call("upload_media_to_device", R"({"deviceId":"d","fileName":"a.png","bytes":[1,2]})"),
            Reply::success(R"("ok")"));
  // A single entry also shows that the refused call before it never reached the handler.
  EXPECT_EQ(seen, std::vector<std::string>{"d/a.png/2/absent"});
}

TEST_F(Dispatch, a_handler_error_is_sent_unchanged_and_results_are_written_as_json) {
  ASSERT_TRUE(registry.add("load_login_session",
                           [] { return Result<std::optional<std::string>>(std::nullopt); }));
  // The error text is not ASCII, so a change to its encoding on the way to the reply would show. A
  // task's error is checked in the same way just below.
  ASSERT_TRUE(registry.add("clear_login_session", []() -> Status { return fail("会话文件损坏"); }));
  ASSERT_TRUE(
      registry.add("pick_apk_file", []() -> asio::awaitable<Result<std::optional<std::string>>> {
        co_return fail("无法打开");
      }));
  ASSERT_TRUE(registry.add(
      "video_download_name_exists",
      [](std::string title, std::string format) { return Result<bool>(title == format); },
      arg<std::string>("title"), arg<std::string>("format")));

  // A result without a value is a success whose JSON is null, not a failure.
  EXPECT_EQ(call("load_login_session"), Reply::success("null"));
  EXPECT_EQ(call("clear_login_session"), Reply::failure("会话文件损坏"));
  EXPECT_EQ(call("pick_apk_file"), Reply::failure("无法打开"));
  EXPECT_EQ(call("video_download_name_exists", R"({"title":"a","format":"a"})"),
            Reply::success("true"));
}

TEST_F(Dispatch, a_bytes_payload_fails_commands_that_read_arguments_but_not_those_that_read_none) {
  ASSERT_TRUE(registry.add("app_version", [] { return Result<std::string>("v"); }));
  ASSERT_TRUE(registry.add(
      "open_kavro_external", [](std::string target) { return Result<std::string>(target); },
      arg<std::string>("target")));
  for (const std::string name : {"app_version", "open_kavro_external"}) {
    ReplyLog replies;
    Invocation raw = invocation(name, "", replies);
    // Replaces the text payload made above. The two bytes spell `{}` in ASCII, so they would read
    // as an object without keys; the expected error shows that the kind of payload is refused, not
    // its content.
    raw.payload = Payload::raw_bytes({0x7b, 0x7d});
    bridge().invoke(std::move(raw));
    ASSERT_TRUE(replies.wait_for(1));
    if (name == "app_version") {
      // This command reads no arguments, so the kind of its payload makes no difference.
      EXPECT_EQ(replies.only(), Reply::success(R"("v")"));
    } else {
      EXPECT_EQ(error_text(replies.only()),
                "invalid args `target` for command `open_kavro_external`: command "
                "open_kavro_external expected a value for key target but the IPC call used a "
                "bytes payload");
    }
  }
}

} // namespace
} // namespace kavro::shell
