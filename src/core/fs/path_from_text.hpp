#pragma once

// Text that becomes a path or a file name. The system reads a path only up to its first NUL byte,
// so a text holding one names another file than it says: "D\0junk" is D, "a.mp4\0.txt" is a.mp4.
// Every text from outside (the page, a viewer, a provider's or the extractor's reply, a stored
// record) becomes a path here, and the openers (open_file.hpp) refuse such a path again, so that
// no road acts on the file the text does not name.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kavro::fs {

// Whether the text can name a file at all: it holds no NUL byte.
[[nodiscard]] bool can_name_a_file(std::string_view text);

// The path the text names; none when it cannot name a file.
[[nodiscard]] std::optional<std::filesystem::path> path_from_text(std::string_view text);

// Whether the text is one file name that stays in its folder when joined to it: not empty, not
// "." or "..", no "/", and it can name a file.
[[nodiscard]] bool is_single_file_name(std::string_view text);

// A path as a record stores it: the text kept as it came, since it is written back and shown
// unchanged, and a path only through path(), which gives none for a text that cannot name a
// file. A member of this type is how a record marks a path, so that no reader of the record
// can reach the file system with the text itself.
class PathText {
public:
  PathText() = default;
  // Implicit: a record's path is given and compared as its text.
  PathText(std::string text) : text_(std::move(text)) {} // NOLINT
  PathText(const char* text) : text_(text) {}            // NOLINT

  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  // The path the text names; none when it cannot name a file.
  [[nodiscard]] std::optional<std::filesystem::path> path() const { return path_from_text(text_); }

  friend bool operator==(const PathText&, const PathText&) = default;

private:
  std::string text_;
};

} // namespace kavro::fs
