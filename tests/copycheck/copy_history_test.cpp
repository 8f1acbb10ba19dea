/*
 * Drives copy_check_load and copy_check_save through the dispatcher and checks the replies against
 * the bytes of history.json under the temporary root. Tests of reading plant a file with
 * write_history; tests of writing call save and read the file back. Loading answers the compact
 * form, while saving stores an indented one. Both commands share the context's history lock, which
 * the locking tests take themselves through the fixture's reference.
 */
#include "copycheck/detail/copy_history.hpp"
#include "shell/commands/arguments.hpp"
#include "shell/path_policy.hpp"
#include "tests/copycheck/copycheck_fixture.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

namespace kavro::copycheck::testing {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kEmptyState = R"({"historyEnabled":false,"documents":[]})";

// A state of `count` documents, each the text `document`.
std::string state_of(bool enabled, std::size_t count, const std::string& document = "\"d\"") {
  std::string json =
      std::string(R"({"historyEnabled":)") + (enabled ? "true" : "false") + R"(,"documents":[)";
  for (std::size_t i = 0; i < count; ++i)
    json += (i == 0 ? "" : ",") + document;
  return json + "]}";
}

// A state whose compact form is exactly `size` bytes: one document, a string of filler.
std::string state_of_compact_size(bool enabled, std::size_t size) {
  // With history on, the frame is 40 bytes, so a size of 100 takes 60 filler letters. The letter x
  // needs no escape and adds exactly one byte. The size must be at least the frame, or the
  // unsigned subtraction wraps.
  const std::size_t frame = state_of(enabled, 1, "\"\"").size();
  return state_of(enabled, 1, json_string(std::string(size - frame, 'x')));
}

class CopyCheckHistory : public CopyCheckFixture {};

TEST_F(CopyCheckHistory, load_without_a_file_answers_the_empty_state_and_writes_nothing) {
  EXPECT_EQ(load(), ok(std::string(kEmptyState)));
  // The load creates the folder but not the file. The second load repeats the check with the
  // folder already there.
  EXPECT_TRUE(stdfs::is_directory(history_folder()));
  EXPECT_TRUE(stdfs::is_empty(history_folder()));
  EXPECT_EQ(load(), ok(std::string(kEmptyState)));
  EXPECT_TRUE(stdfs::is_empty(history_folder()));
}

TEST_F(CopyCheckHistory, damaged_files_are_reported_on_every_load_and_left_untouched) {
  // Among the damage are a missing or mistyped flag, a byte-order mark, a repeated key, data after
  // the value, an array of three elements and bytes that are not UTF-8: C3 needs a continuation
  // byte after it, which 28 is not.
  const std::vector<std::string> damaged = {
      "",
      "{}",
      "[]",
      "\xEF\xBB\xBF{\"historyEnabled\":true}",
      R"({"historyEnabled":true,"historyEnabled":false})",
      R"({"historyEnabled":true,"documents":[],"documents":[]})",
      R"({"historyEnabled":true} x)",
      R"({"historyEnabled":true}{})",
      R"({"historyEnabled":"yes"})",
      R"({"historyEnabled":true,"documents":{}})",
      R"([true,[],1])",
      "{\"historyEnabled\":true,\"documents\":[\"\xFF\"]}",
      // A member the record passes over is not looked into, yet the file must be text.
      "{\"historyEnabled\":true,\"note\":\"\xC3\x28\"}",
      R"({"historyEnabled":true,"documents":[)",
  };
  for (const std::string& bytes : damaged) {
    write_history(bytes);
    EXPECT_EQ(load(), error(kHistoryDamaged)) << bytes;
    // The second load would answer differently if the first had repaired, moved or replaced the
    // file.
    EXPECT_EQ(load(), error(kHistoryDamaged)) << bytes;
    EXPECT_EQ(read_file(history_path()), bytes);
  }
}

TEST_F(CopyCheckHistory, loads_the_array_form_unknown_keys_and_documents_as_written) {
  struct Case {
    std::string file;
    std::string answer;
  };
  // The array form is positional: the flag, then the documents, which may be missing and then read
  // as an empty list. Loading keeps documents even when the flag is false; dropping them is left
  // to the save.
  const std::vector<Case> cases = {
      {"[true]", R"({"historyEnabled":true,"documents":[]})"},
      {R"([false,[1,"a"]])", R"({"historyEnabled":false,"documents":[1,"a"]})"},
      {R"({"historyEnabled":true})", R"({"historyEnabled":true,"documents":[]})"},
      {R"({"extra":{"deep":[1]},"historyEnabled":true})",
       R"({"historyEnabled":true,"documents":[]})"},
      // Members keep their order; numbers keep their kind, in the writer's one form each.
      {"\n {\"documents\":[{\"z\":2.50,\"a\":-7,\"m\":1e2,\"t\":\"\xE4\xB8\xAD\"},null],"
       "\"historyEnabled\":true}\r\n\t ",
       "{\"historyEnabled\":true,\"documents\":[{\"z\":2.5,\"a\":-7,\"m\":100.0,"
       "\"t\":\"\xE4\xB8\xAD\"},null]}"},
  };
  for (const Case& c : cases) {
    write_history(c.file);
    EXPECT_EQ(load(), ok(c.answer)) << c.file;
    EXPECT_EQ(read_file(history_path()), c.file);
  }
}

TEST_F(CopyCheckHistory, a_fifo_or_folder_in_place_of_the_file_is_unreadable_and_blocks_nothing) {
  ASSERT_TRUE(stdfs::create_directories(history_folder()));
  ASSERT_EQ(::mkfifo(history_path().c_str(), 0600), 0);
  // Opened for reading, a FIFO without a writer would hold the load and the lock for good.
  EXPECT_EQ(load(), error(kHistoryUnreadable));
  // The save puts a regular file in place of the FIFO instead of writing into it, so it needs no
  // reader at the other end.
  EXPECT_EQ(save(R"({"historyEnabled":true,"documents":[1]})"), ok("null"));
  EXPECT_TRUE(stdfs::is_regular_file(history_path()));
  EXPECT_EQ(load(), ok(R"({"historyEnabled":true,"documents":[1]})"));

  stdfs::remove(history_path());
  stdfs::create_directory(history_path());
  EXPECT_EQ(load(), error(kHistoryUnreadable));
}

TEST_F(CopyCheckHistory, save_writes_the_exact_pretty_file_and_load_answers_it_unchanged) {
  const std::string state =
      R"({"documents":[{"z":1,"a":[true,null],"e":{}},"line\nbreak",3.25],"historyEnabled":true})";
  EXPECT_EQ(save(state), ok("null"));
  // The writer fixes the order of the two top-level members: documents came first in the argument,
  // but the flag is first in the file. No line break follows the last brace.
  EXPECT_EQ(read_file(history_path()), "{\n"
                                       "  \"historyEnabled\": true,\n"
                                       "  \"documents\": [\n"
                                       "    {\n"
                                       "      \"z\": 1,\n"
                                       "      \"a\": [\n"
                                       "        true,\n"
                                       "        null\n"
                                       "      ],\n"
                                       "      \"e\": {}\n"
                                       "    },\n"
                                       "    \"line\\nbreak\",\n"
                                       "    3.25\n"
                                       "  ]\n"
                                       "}");
  EXPECT_EQ(load(), ok(R"({"historyEnabled":true,"documents":[{"z":1,"a":[true,null],"e":{}},)"
                       R"("line\nbreak",3.25]})"));
  // Only the file itself: the temporary file of the atomic save is gone.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(history_folder()), {}), 1);
}

TEST_F(CopyCheckHistory, history_turned_off_stores_no_documents) {
  EXPECT_EQ(save(state_of(true, 3)), ok("null"));
  // Turning history off also erases the three documents stored by the save before, besides those
  // sent along.
  EXPECT_EQ(save(state_of(false, 3)), ok("null"));
  EXPECT_EQ(read_file(history_path()), "{\n  \"historyEnabled\": false,\n  \"documents\": []\n}");
  EXPECT_EQ(load(), ok(std::string(kEmptyState)));
}

TEST_F(CopyCheckHistory, limits_hold_for_the_state_as_received) {
  struct Case {
    std::string name;
    std::string state;
    bool saved;
  };
  // The cases with history off would store an empty list, yet they are refused too: the limits
  // apply before the documents are dropped.
  const std::vector<Case> cases = {
      {"100 documents", state_of(true, 100), true},
      {"101 documents", state_of(true, 101), false},
      {"101 documents, history off", state_of(false, 101), false},
      {"8000000 compact bytes", state_of_compact_size(true, kMaxCompactBytes), true},
      {"8000001 compact bytes", state_of_compact_size(true, kMaxCompactBytes + 1), false},
      {"8000001 compact bytes, history off", state_of_compact_size(false, kMaxCompactBytes + 1),
       false},
      // White space in the argument does not count; the compact form is measured.
      {"8000000 compact bytes, sent pretty",
       " {\n  \"historyEnabled\" : true ,\n  \"documents\" : [ " +
           json_string(std::string(kMaxCompactBytes - state_of(true, 1, "\"\"").size(), 'y')) +
           " ]\n} ",
       true},
  };
  const std::string previous = R"({"historyEnabled":true,"documents":["previous"]})";
  for (const Case& c : cases) {
    // Each case starts from the same stored state, so that a refusal can be shown to leave the
    // file alone and an accepted save to change it.
    ASSERT_EQ(save(previous), ok("null"));
    const std::string before = read_file(history_path());
    if (c.saved) {
      EXPECT_EQ(save(c.state), ok("null")) << c.name;
      EXPECT_NE(read_file(history_path()), before) << c.name;
    } else {
      EXPECT_EQ(save(c.state), error(kHistoryOverLimit)) << c.name;
      EXPECT_EQ(read_file(history_path()), before) << c.name;
    }
  }
}

TEST_F(CopyCheckHistory, a_state_without_its_required_flag_is_refused_before_the_save_runs) {
  EXPECT_EQ(
      save(R"({"documents":[]})"),
      error(shell::invalid_args("state", "copy_check_save", "missing field `historyEnabled`")));
  EXPECT_FALSE(save(R"([true,[],0])").ok) << "the array form has at most two elements";
  // A load creates this folder even when there is no file, so its absence shows that the refused
  // calls did not get as far as the storage.
  EXPECT_FALSE(stdfs::exists(history_folder()));
}

TEST_F(CopyCheckHistory, a_broken_lock_refuses_every_later_load_and_save) {
  ASSERT_EQ(save(state_of(true, 1)), ok("null"));
  const std::string before = read_file(history_path());
  try {
    // The guard has to live inside the try block: unwinding then destroys it while the exception
    // is in flight, which leaves the mutex broken.
    auto held = lock.lock();
    ASSERT_TRUE(held);
    throw std::runtime_error("the holder ends abnormally");
  } catch (const std::runtime_error&) {
  }
  // The second round shows that reporting the broken lock does not clear it.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(load(), error(kHistoryBusy));
    EXPECT_EQ(save(state_of(true, 2)), error(kHistoryBusy));
  }
  EXPECT_EQ(read_file(history_path()), before);
}

TEST_F(CopyCheckHistory, a_load_waits_for_the_holder_of_the_lock) {
  std::future<shell::Reply> loaded;
  {
    auto held = lock.lock();
    ASSERT_TRUE(held);
    // Started without waiting for the reply: invoke would block on a load that itself waits for
    // the lock held here. For the same reason the reply is collected after this block.
    loaded = start("copy_check_load", "{}");
    EXPECT_EQ(loaded.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // Written while the lock is held: a load that did not wait would miss it.
    write_history(R"({"historyEnabled":true,"documents":["held"]})");
  }
  EXPECT_EQ(loaded.get(), ok(R"({"historyEnabled":true,"documents":["held"]})"));
}

TEST_F(CopyCheckHistory, concurrent_saves_leave_one_whole_file) {
  constexpr std::size_t kSaves = 8;
  std::vector<std::string> states;
  std::vector<std::future<shell::Reply>> replies;
  for (std::size_t i = 0; i < kSaves; ++i) {
    // Save i fills its documents with its own letter, a to h, so a file mixed from two states
    // would match none of them. One state is about 2 MB, below the size limit, and has the 100
    // documents just allowed.
    states.push_back(
        state_of(true, 100, json_string(std::string(20000, static_cast<char>('a' + i)))));
    replies.push_back(start("copy_check_save", R"({"state":)" + states.back() + "}"));
  }
  for (auto& reply : replies)
    EXPECT_EQ(reply.get(), ok("null"));
  const std::string stored = read_file(history_path());
  const auto loaded = load();
  ASSERT_TRUE(loaded.ok);
  std::size_t matches = 0;
  for (const std::string& state : states) {
    auto record = read_copy_state(state);
    ASSERT_TRUE(record);
    // The stored file is indented, so the sent state is read and written again in that form before
    // comparing. The load must answer the compact form of the same state.
    if (stored == write_copy_state_pretty(*record)) {
      ++matches;
      EXPECT_EQ(loaded.json, write_copy_state_compact(*record));
    }
  }
  EXPECT_EQ(matches, 1U);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(history_folder()), {}), 1);
}

TEST_F(CopyCheckHistory, runtime_folder_errors_are_passed_on) {
  // A file where the folder should be.
  ASSERT_TRUE(stdfs::create_directories(temp / "root"));
  write_file(history_folder(), "not a folder");
  EXPECT_EQ(load(), error(shell::kRuntimeDirNotCreated));
  EXPECT_EQ(save(state_of(true, 1)), error(shell::kRuntimeDirNotCreated));

  // SetUp has already set the fixture's root slot, so this case needs a separate registry and
  // context over a slot that is never set.
  shell::CommandRegistry unset_registry;
  const shell::RuntimeRootSlot unset;
  CopyCheckContext unset_context{unset, ai_environment};
  ASSERT_TRUE(register_copycheck_commands(unset_registry, unset_context));
  EXPECT_EQ(start_on(unset_registry, "copy_check_load", "{}").get(),
            error(shell::kRuntimeDirNotReady));
  // The argument [true] is a valid array form, so the call gets past the reading of its arguments
  // and fails on the folder.
  EXPECT_EQ(start_on(unset_registry, "copy_check_save", R"({"state":[true]})").get(),
            error(shell::kRuntimeDirNotReady));
}

} // namespace
} // namespace kavro::copycheck::testing
