#pragma once

// Internal to core/url: the state machine of the URL rules, shared by parsing and the setters.

#include "core/url/url.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kavro::url {

enum class ParseState {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// Tabs and line breaks are dropped from URL text wherever they stand.
std::string remove_tabs_and_newlines(std::string_view input);

// The scheme a scheme setter is given: a letter, then letters, digits, "+", "-" or ".", up to an
// optional ":" (what follows it is ignored); lower-cased. None for any other text.
std::optional<std::string> read_scheme_for_setter(std::string_view input);

class UrlParser {
public:
  static Result<Url> parse(std::string_view input, const Url* base);
  // Re-parses the path of `url` from `path`, with "?" and "#" taken as part of the path.
  static void parse_path_into(Url& url, std::string_view path);

private:
  UrlParser(std::string input, const Url* base, Url& url, bool state_override);

  Status run(ParseState state);
  int current() const;
  bool remaining_starts_with(std::string_view prefix) const;
  bool remaining_starts_with_windows_drive_letter() const;
  void shorten_path();
  // Switches state and reads the current character again in it.
  void reconsume(ParseState state);
  void start_query();
  void start_fragment();
  void copy_authority_from_base();
  void finish_path_segment(int c);

  Status on_scheme(int c);
  Status on_no_scheme(int c);
  void on_relative(int c);
  Status on_authority(int c);
  Status on_host(int c);
  Status on_port(int c);
  void on_file(int c);
  void on_file_slash(int c);
  Status on_file_host(int c);
  void on_path_start(int c);
  void on_path(int c);

  std::string input_;
  const Url* base_;
  Url& url_;
  bool state_override_;
  ParseState state_ = ParseState::SchemeStart;
  std::ptrdiff_t pointer_ = 0;
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

} // namespace kavro::url
