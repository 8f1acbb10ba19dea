#pragma once

// The desktop through Qt: message boxes, the yes/no question, file and folder dialogs, the
// clipboard and the user's default programs. A call from another thread is carried out on the
// GUI thread while the caller waits; once the event loop has ended (close()), calls from other
// threads no longer wait for it and fail, so shutting the runtime down cannot hang on them.

#include "platform/desktop.hpp"

#include <atomic>

namespace kavro::app {

inline constexpr std::string_view kDesktopClosed = "the desktop is no longer available";
inline constexpr std::string_view kBrowserNotStarted =
    "no program could be started for the address";

class QtDesktop final : public platform::Desktop {
public:
  void show_message(const platform::MessageBox& message) override;
  // A question: shown with the question icon, whatever the message's icon says.
  bool ask_yes_no(const platform::MessageBox& question) override;
  Result<std::vector<std::filesystem::path>>
  pick_files(const platform::OpenFileDialog& dialog) override;
  Result<std::optional<std::filesystem::path>>
  pick_save_file(const platform::SaveFileDialog& dialog) override;
  Result<std::optional<std::filesystem::path>>
  pick_folder(const platform::FolderDialog& dialog) override;
  Result<std::string> clipboard_text() override;
  Status set_clipboard_text(const std::string& text) override;
  Status open_url(const std::string& url) override;
  Status open_path(const std::filesystem::path& path) override;

  // Called on the GUI thread when the event loop has ended.
  void close() { closed_.store(true); }

private:
  std::atomic<bool> closed_{false};
};

} // namespace kavro::app
