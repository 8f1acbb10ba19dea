/*
 * Splits a command line into leading assignments and arguments by a small part of the shell's
 * rules, and joins words back into one string. A single forward pass undoes quotes and backslashes
 * and notes where a word could be an assignment; a second step uses that mark to sort the words,
 * since the quoting is gone by then. Operators and expansions give an error instead of passing as
 * text, and the first error discards the whole line.
 */
#include "tests/peers/phonesim/shell_words.hpp"

#include <fmt/format.h>
#include <optional>

namespace kavro::phonesim {
namespace {

constexpr std::string_view kUnterminatedQuote = "syntax error: unterminated quoted string";
constexpr std::string_view kUnsupported = "syntax error: '{}' is not emulated";

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n';
}
bool is_operator(char c) {
  return std::string_view(";&|<>()").find(c) != std::string_view::npos;
}
bool is_name_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool is_name_char(char c) {
  return is_name_start(c) || (c >= '0' && c <= '9');
}

struct Word {
  std::string text;
  // Where an unquoted '=' after a valid name ends the assignment's name.
  std::optional<std::size_t> assignment_at;
};

class Splitter {
public:
  // Borrows the line, which must outlive the splitter. The position just moves forward, so one
  // splitter serves one run.
  explicit Splitter(std::string_view line) : line_(line) {}

  Result<std::vector<Word>> run() {
    std::vector<Word> words;
    while (true) {
      while (pos_ < line_.size() && is_blank(line_[pos_])) {
        ++pos_;
      }
      if (pos_ >= line_.size()) {
        return words;
      }
      auto word = read_word();
      if (!word) {
        return std::unexpected(word.error());
      }
      words.push_back(std::move(*word));
    }
  }

private:
  // Starts on a non-blank character, which run() ensures. Adjacent pieces join, so a'b c'd is the
  // one word "ab cd", and '' gives an empty word that still counts as an argument.
  Result<Word> read_word() {
    Word word;
    bool quoted = false;
    while (pos_ < line_.size() && !is_blank(line_[pos_])) {
      const char c = line_[pos_++];
      if (c == '\'') {
        const auto end = line_.find('\'', pos_);
        if (end == std::string_view::npos) {
          return fail(kUnterminatedQuote);
        }
        word.text.append(line_.substr(pos_, end - pos_));
        pos_ = end + 1;
        quoted = true;
      } else if (c == '"') {
        if (auto done = read_double_quoted(word.text); !done) {
          return std::unexpected(done.error());
        }
        quoted = true;
      } else if (c == '\\') {
        if (pos_ < line_.size()) {
          // An escaped newline joins the lines and leaves no character behind.
          if (line_[pos_] != '\n') {
            word.text.push_back(line_[pos_]);
          }
          ++pos_;
        }
        quoted = true;
      } else if (is_operator(c) || c == '$' || c == '`') {
        return fail(fmt::format(fmt::runtime(kUnsupported), c));
      } else {
        // Quoting before the '=' rules an assignment out, quoting after it does not: A="x y" is
        // marked at 1, 'A'=x is not. In A=b=c the first '=' counts.
        if (c == '=' && !quoted && !word.assignment_at && is_assignment_name(word.text)) {
          word.assignment_at = word.text.size();
        }
        word.text.push_back(c);
      }
    }
    return word;
  }

  // Entered just past the opening quote and left just past the closing one, appending to the word
  // so far.
  Status read_double_quoted(std::string& out) {
    while (pos_ < line_.size()) {
      const char c = line_[pos_++];
      if (c == '"') {
        return {};
      }
      if (c == '$' || c == '`') {
        return fail(fmt::format(fmt::runtime(kUnsupported), c));
      }
      // Inside double quotes a backslash escapes just these characters; before others it stays, so
      // "a\d" keeps all three.
      if (c == '\\' && pos_ < line_.size() &&
          std::string_view("$`\"\\\n").find(line_[pos_]) != std::string_view::npos) {
        if (line_[pos_] != '\n') {
          out.push_back(line_[pos_]);
        }
        ++pos_;
        continue;
      }
      out.push_back(c);
    }
    return fail(kUnterminatedQuote);
  }

  static bool is_assignment_name(std::string_view text) {
    if (text.empty() || !is_name_start(text.front())) {
      return false;
    }
    for (const char c : text) {
      if (!is_name_char(c)) {
        return false;
      }
    }
    return true;
  }

  std::string_view line_;
  std::size_t pos_ = 0;
};

} // namespace

// Quoting is not restored: the single word "a b" comes out like the two words "a" and "b" joined
// by a space.
std::string join_words(std::span<const std::string> words, std::string_view separator) {
  std::string out;
  for (const auto& word : words) {
    // Compares addresses, not text, so a repeat of the first word still gets its separator.
    if (&word != &words.front()) {
      out += separator;
    }
    out += word;
  }
  return out;
}

Result<ShellWords> split_shell_words(std::string_view line) {
  auto words = Splitter(line).run();
  if (!words) {
    return std::unexpected(words.error());
  }
  ShellWords out;
  bool leading = true;
  for (auto& word : *words) {
    // Assignments count until the first other word: "A=1 env B=2" gives A to the environment and
    // "env", "B=2" as arguments.
    if (leading && word.assignment_at) {
      const auto at = *word.assignment_at;
      out.env.emplace_back(word.text.substr(0, at), word.text.substr(at + 1));
      continue;
    }
    leading = false;
    out.args.push_back(std::move(word.text));
  }
  return out;
}

} // namespace kavro::phonesim
