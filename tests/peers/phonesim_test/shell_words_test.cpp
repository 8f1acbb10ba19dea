// How the phone's shell splits a command line into assignments and words.

#include "tests/peers/phonesim/shell_words.hpp"

#include <gmock/gmock.h>

namespace kavro::phonesim {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;
using Args = std::vector<std::string>;

// Feeds command lines to split_shell_words and compares the result with hand-written assignments
// and words, or with the exact error text. Cases that parse and cases that are refused sit in
// separate tables, because the result holds either the split line or an error. No phone or adb is
// involved, so a failure here points at the splitter itself.
TEST(phonesim_shell_words, splits_with_posix_quoting) {
  struct Case {
    std::string line;
    Env env;
    Args args;
  };
  const std::vector<Case> cases{
      {"getprop ro.product.model", {}, {"getprop", "ro.product.model"}},
      {"  echo \t hi  ", {}, {"echo", "hi"}},
      {"'input' 'tap' '100' '200'", {}, {"input", "tap", "100", "200"}},
      {"echo 'it'\\''s'", {}, {"echo", "it's"}},
      {"echo \"a \\\"b\\\" \\\\ \\n\"", {}, {"echo", "a \"b\" \\ \\n"}},
      {"echo a\\ b c\\'d", {}, {"echo", "a b", "c'd"}},
      {"echo ''", {}, {"echo", ""}},
      {"echo 'semi;colon' \"and|pipe\" '$HOME'", {}, {"echo", "semi;colon", "and|pipe", "$HOME"}},
      {"CLASSPATH=/data/local/tmp/s.jar app_process / Main",
       {{"CLASSPATH", "/data/local/tmp/s.jar"}},
       {"app_process", "/", "Main"}},
      {"A=1 B='two words' env", {{"A", "1"}, {"B", "two words"}}, {"env"}},
      {"A=1", {{"A", "1"}}, {}},
      // Only leading words with an unquoted valid name are assignments.
      {"echo A=1", {}, {"echo", "A=1"}},
      {"'A'=1 echo", {}, {"A=1", "echo"}},
      {"1A=x echo", {}, {"1A=x", "echo"}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto words = split_shell_words(c.line);
    // Stops before the result is dereferenced below, and prints the parser's own message if it
    // refused the line.
    ASSERT_TRUE(words) << words.error().message;
    EXPECT_EQ(words->env, c.env);
    EXPECT_EQ(words->args, c.args);
  }
}

// Operators are refused when unquoted, though the same characters pass as plain text inside quotes
// in the test above. '$' is the exception: double quotes do not shield it, since a POSIX shell
// would still expand it there, while single quotes do.
TEST(phonesim_shell_words, refuses_what_it_does_not_emulate) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"echo 'open", "syntax error: unterminated quoted string"},
      {"echo \"open", "syntax error: unterminated quoted string"},
      {"echo a; echo b", "syntax error: ';' is not emulated"},
      {"ls | wc", "syntax error: '|' is not emulated"},
      {"echo x > /sdcard/f", "syntax error: '>' is not emulated"},
      {"echo $HOME", "syntax error: '$' is not emulated"},
      {"echo \"$HOME\"", "syntax error: '$' is not emulated"},
      {"echo `id`", "syntax error: '`' is not emulated"},
  };
  for (const auto& [line, error] : cases) {
    SCOPED_TRACE(line);
    const auto words = split_shell_words(line);
    // error() may be read only from a failed result, so an accepted line has to end the test here.
    ASSERT_FALSE(words);
    EXPECT_EQ(words.error().message, error);
  }
}

} // namespace
} // namespace kavro::phonesim
