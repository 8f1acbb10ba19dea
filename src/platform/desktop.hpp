#pragma once

// The desktop the program runs on: message boxes, the yes/no question, file and folder dialogs,
// the system clipboard and handing an address or a file to the program the user chose for it.
// The core reaches the desktop only through this interface; the Qt program implements it, tests
// use a scripted fake, so nothing outside the desktop program links a GUI toolkit.
//
// Every call may come from any thread: the implementation moves it to the thread that owns the
// desktop and waits for it there. Dialogs and questions block the caller until the operator
// answers, so callers on the runtime run them on the blocking pool; none has an owner window, so
// the main window stays usable while one is open.

#include "core/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kavro::platform {

enum class MessageIcon { information, warning, error };

struct MessageBox {
  std::string title;
  std::string text;
  MessageIcon icon = MessageIcon::information;
};

// One entry of a file dialog's type list: "Android APK (*.apk)" with the patterns {"*.apk"}.
// The label is shown as it stands, once; whatever patterns it names are text only, the dialog
// filters by `patterns`.
struct FileFilter {
  std::string label;
  std::vector<std::string> patterns;
};

struct OpenFileDialog {
  // Empty: the system's default title.
  std::string title;
  // In the order shown; the first is selected. Empty: every file.
  std::vector<FileFilter> filters;
  // Appended to a typed name that has no extension (without the dot); empty: none.
  std::string default_extension;
  bool multiple = false;
};

struct SaveFileDialog {
  // Empty: the system's default title.
  std::string title;
  // In the order shown; the first is selected. Empty: every file.
  std::vector<FileFilter> filters;
  // The name the dialog offers first ("Kavro-Video.mp4").
  std::string initial_name;
  // Appended to a typed name that has no extension (without the dot); empty: none.
  std::string default_extension;
  // Ask before an existing file is chosen to be replaced.
  bool confirm_overwrite = true;
};

struct FolderDialog {
  // The text shown with the folder tree ("选择保存文件夹").
  std::string title;
};

class Desktop {
public:
  virtual ~Desktop() = default;

  // Shows the message and waits until the operator closes it.
  virtual void show_message(const MessageBox& message) = 0;

  // Asks a question with the answers Yes and No: true for Yes. Closing the box counts as No.
  virtual bool ask_yes_no(const MessageBox& question) = 0;

  // The chosen existing files, in the order the dialog gives them; an empty list when the operator
  // cancels; the error only when the dialog itself cannot be shown or read.
  virtual Result<std::vector<std::filesystem::path>> pick_files(const OpenFileDialog& dialog) = 0;

  // The path to save to (its folder exists), or none when the operator cancels; the error as for
  // pick_files.
  virtual Result<std::optional<std::filesystem::path>>
  pick_save_file(const SaveFileDialog& dialog) = 0;

  // The chosen folder, or none when the operator cancels; the error as for pick_files.
  virtual Result<std::optional<std::filesystem::path>> pick_folder(const FolderDialog& dialog) = 0;

  // The clipboard's text, empty when it holds none.
  virtual Result<std::string> clipboard_text() = 0;
  // Replaces the clipboard's content with `text`.
  virtual Status set_clipboard_text(const std::string& text) = 0;

  // Hands the address to the user's default browser without waiting for it. The error is the
  // system's description of why the browser could not be started.
  virtual Status open_url(const std::string& url) = 0;
  // Opens the file or folder with the program the desktop associates with it, without waiting.
  virtual Status open_path(const std::filesystem::path& path) = 0;
};

} // namespace kavro::platform
