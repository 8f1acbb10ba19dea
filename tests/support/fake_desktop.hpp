/*
 * Stands in for the desktop so that code under test can show dialogs, use the clipboard and open
 * things without a user. A test queues answers through the scripting methods, the tested code
 * calls the overridden platform methods, and the test then reads back copies of what was recorded.
 * One mutex guards the queues, the records and the clipboard, so scripting, calls and inspection
 * can overlap on different threads. Answers must be queued before the call they are meant for,
 * since a call never waits for one.
 */
#pragma once

// A scripted desktop for tests: each kind of call takes the next answer a test queued for it
// (or a neutral default when none is queued) and every call is recorded. Calls may come from
// any thread.

#include "platform/desktop.hpp"

#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kavro::testing {

class FakeDesktop final : public platform::Desktop {
public:
  void show_message(const platform::MessageBox& message) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
  }

  // Default: No.
  bool ask_yes_no(const platform::MessageBox& question) override {
    std::lock_guard lock(mutex_);
    questions_.push_back(question);
    return take(yes_no_answers_, false);
  }

  // Default: an answer for either kind, else cancelled.
  Result<std::vector<std::filesystem::path>>
  pick_files(const platform::OpenFileDialog& dialog) override {
    std::lock_guard lock(mutex_);
    file_dialogs_.push_back(dialog);
    // Falls back to the shared queue only when no open-dialog answer is queued, so a specific
    // answer never uses up a shared one. With "a.txt" shared and file_answers_ empty, the result
    // is a list holding just "a.txt"; a shared none leaves the list empty, which means cancelled.
    std::vector<std::filesystem::path> either;
    if (file_answers_.empty()) {
      if (auto path = take(either_file_answers_, std::optional<std::filesystem::path>()))
        either.push_back(std::move(*path));
    }
    return take(file_answers_, Result<std::vector<std::filesystem::path>>(std::move(either)));
  }

  // Default: an answer for either kind, else cancelled.
  Result<std::optional<std::filesystem::path>>
  pick_save_file(const platform::SaveFileDialog& dialog) override {
    std::lock_guard lock(mutex_);
    save_dialogs_.push_back(dialog);
    // Same precedence as in pick_files: the shared queue is left untouched while save_answers_ has
    // an entry.
    std::optional<std::filesystem::path> either;
    if (save_answers_.empty())
      either = take(either_file_answers_, std::optional<std::filesystem::path>());
    return take(save_answers_, Result<std::optional<std::filesystem::path>>(std::move(either)));
  }

  // Default: cancelled.
  Result<std::optional<std::filesystem::path>>
  pick_folder(const platform::FolderDialog& dialog) override {
    std::lock_guard lock(mutex_);
    folder_dialogs_.push_back(dialog);
    // Folder dialogs do not draw on the shared file answers; only answer_folder scripts them.
    return take(folder_answers_, Result<std::optional<std::filesystem::path>>());
  }

  Result<std::string> clipboard_text() override {
    std::lock_guard lock(mutex_);
    // The failure is not consumed: once set, it refuses every later read and write of the
    // clipboard.
    if (clipboard_failure_)
      return fail(*clipboard_failure_);
    return clipboard_;
  }

  Status set_clipboard_text(const std::string& text) override {
    std::lock_guard lock(mutex_);
    // A refused write returns before the assignment, so the earlier text stays in place.
    if (clipboard_failure_)
      return fail(*clipboard_failure_);
    clipboard_ = text;
    return {};
  }

  // Default: opened.
  Status open_url(const std::string& url) override {
    std::lock_guard lock(mutex_);
    // Recorded before the result is taken, so an open that fails still shows up in the records.
    opened_urls_.push_back(url);
    return take(open_results_, Status());
  }

  Status open_path(const std::filesystem::path& path) override {
    std::lock_guard lock(mutex_);
    opened_paths_.push_back(path);
    // Shares open_results_ with open_url: one queued failure hits whichever of the two is called
    // first.
    return take(open_results_, Status());
  }

  // Scripting.
  void answer_yes_no(bool yes) {
    locked([&] { yes_no_answers_.push_back(yes); });
  }
  void answer_files(Result<std::vector<std::filesystem::path>> files) {
    locked([&] { file_answers_.push_back(std::move(files)); });
  }
  void answer_save_file(Result<std::optional<std::filesystem::path>> path) {
    locked([&] { save_answers_.push_back(std::move(path)); });
  }
  // The next file dialog, open or save, that has no answer of its own kind queued: the path, or
  // cancelled for none.
  void answer_file_dialog(std::optional<std::filesystem::path> path) {
    locked([&] { either_file_answers_.push_back(std::move(path)); });
  }
  void answer_folder(Result<std::optional<std::filesystem::path>> folder) {
    locked([&] { folder_answers_.push_back(std::move(folder)); });
  }
  // The next open_url or open_path fails with `text`.
  void fail_next_open(std::string text) {
    locked([&] { open_results_.push_back(fail(std::move(text))); });
  }
  void fail_clipboard(std::string text) {
    locked([&] { clipboard_failure_ = std::move(text); });
  }
  void put_on_clipboard(std::string text) {
    // Sets the text directly, so it works even after fail_clipboard.
    locked([&] { clipboard_ = std::move(text); });
  }

  // Records.
  std::vector<platform::MessageBox> messages() const {
    return locked([&] { return messages_; });
  }
  std::vector<platform::MessageBox> questions() const {
    return locked([&] { return questions_; });
  }
  std::vector<platform::OpenFileDialog> file_dialogs() const {
    return locked([&] { return file_dialogs_; });
  }
  std::vector<platform::SaveFileDialog> save_dialogs() const {
    return locked([&] { return save_dialogs_; });
  }
  std::vector<platform::FolderDialog> folder_dialogs() const {
    return locked([&] { return folder_dialogs_; });
  }
  std::vector<std::string> opened_urls() const {
    return locked([&] { return opened_urls_; });
  }
  std::vector<std::filesystem::path> opened_paths() const {
    return locked([&] { return opened_paths_; });
  }
  std::string clipboard() const {
    // Reads the stored text even while clipboard_text is being refused.
    return locked([&] { return clipboard_; });
  }

private:
  // The caller must already hold mutex_; locking again here would deadlock, as the mutex is not
  // recursive. T is deduced from both arguments, so the fallback must have exactly the queue's
  // element type, which is why callers spell it out.
  template <class T> static T take(std::deque<T>& queue, T fallback) {
    if (queue.empty())
      return fallback;
    T next = std::move(queue.front());
    queue.pop_front();
    return next;
  }
  // Returns by value, so a record is copied before the lock is released and the test's copy is
  // unaffected by later calls. The function passed in must not call another locking method of this
  // object.
  template <class F> std::invoke_result_t<F&> locked(F&& f) const {
    std::lock_guard lock(mutex_);
    return f();
  }

  mutable std::mutex mutex_;
  std::deque<bool> yes_no_answers_;
  std::deque<Result<std::vector<std::filesystem::path>>> file_answers_;
  std::deque<Result<std::optional<std::filesystem::path>>> save_answers_;
  // A none inside the queue is a scripted cancel and uses up one dialog: with none then "b.txt"
  // queued, the first dialog is cancelled and the second gets "b.txt".
  std::deque<std::optional<std::filesystem::path>> either_file_answers_;
  std::deque<Result<std::optional<std::filesystem::path>>> folder_answers_;
  std::deque<Status> open_results_;
  std::optional<std::string> clipboard_failure_;
  std::string clipboard_;
  std::vector<platform::MessageBox> messages_;
  std::vector<platform::MessageBox> questions_;
  std::vector<platform::OpenFileDialog> file_dialogs_;
  std::vector<platform::SaveFileDialog> save_dialogs_;
  std::vector<platform::FolderDialog> folder_dialogs_;
  std::vector<std::string> opened_urls_;
  std::vector<std::filesystem::path> opened_paths_;
};

} // namespace kavro::testing
