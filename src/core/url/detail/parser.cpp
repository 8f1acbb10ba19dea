/*
 * Parses a URL with a state machine modelled on the URL Standard. `run` gives the current byte, or
 * an end marker, to the code for the current state, which fills `url_`, gathers text in `buffer_`
 * and picks the next state. After each step the loop moves `pointer_` on by one, so code that
 * wants the same byte read again must first step back. The end marker gets a step like a byte, and
 * the run stops there unless the step moved back. A failed status stops it at once.
 */
#include "core/url/detail/parser.hpp"

#include "core/text/utf8.hpp"
#include "core/url/detail/percent_encoding.hpp"

namespace kavro::url {
namespace {

// Outside the range 0 to 255 that `current` returns for real bytes.
constexpr int kEof = -1;

bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
char to_lower(int c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

bool is_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

// Paths store drive letters with ":"; the "|" spelling is accepted on input only.
bool is_normalized_windows_drive_letter(std::string_view text) {
  return is_windows_drive_letter(text) && text[1] == ':';
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i]))
      return false;
  }
  return true;
}

// A dot written as "%2e" counts as a dot, with either case of the letter; otherwise such a segment
// would stay in the path unresolved.
bool is_single_dot_segment(std::string_view segment) {
  return segment == "." || equals_ignoring_ascii_case(segment, "%2e");
}

bool is_double_dot_segment(std::string_view segment) {
  return segment == ".." || equals_ignoring_ascii_case(segment, ".%2e") ||
         equals_ignoring_ascii_case(segment, "%2e.") ||
         equals_ignoring_ascii_case(segment, "%2e%2e");
}

// `c` must be a real byte here: the end marker would be narrowed to a char and written out.
void append_encoded(std::string& out, int c, EncodeSet set) {
  const char byte = static_cast<char>(c);
  append_percent_encoded(out, std::string_view(&byte, 1), set);
}

} // namespace

std::string remove_tabs_and_newlines(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r')
      out.push_back(c);
  }
  return out;
}

// Reads up to the first ":" or the end and ignores what follows, so "HTTP:x" gives "http". A
// character that no scheme may hold refuses the whole input.
std::optional<std::string> read_scheme_for_setter(std::string_view input) {
  const std::string text = remove_tabs_and_newlines(input);
  if (text.empty() || !is_alpha(text[0]))
    return std::nullopt;
  std::string scheme;
  for (char c : text) {
    if (c == ':')
      break;
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
      return std::nullopt;
    scheme.push_back(to_lower(c));
  }
  return scheme;
}

Result<Url> UrlParser::parse(std::string_view input, const Url* base) {
  // Checked first, so that the later steps can work byte by byte on text known to be valid UTF-8.
  if (!text::is_valid_utf8(input))
    return fail(kInvalidUtf8);
  // Leading and trailing C0 controls and blanks are not part of the URL.
  const auto is_c0_or_blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && is_c0_or_blank(input.front()))
    input.remove_prefix(1);
  while (!input.empty() && is_c0_or_blank(input.back()))
    input.remove_suffix(1);
  Url url;
  // The parser keeps a reference to `url` and fills it in place; on failure the half-filled value
  // is dropped.
  UrlParser parser(remove_tabs_and_newlines(input), base, url, false);
  if (auto status = parser.run(ParseState::SchemeStart); !status)
    return fail(status.error());
  return url;
}

// Replaces only the path of an existing URL. Its scheme must already be set, because it decides
// whether "\" separates segments. With the override on, "?" and "#" are path text instead of
// starting a query or fragment.
void UrlParser::parse_path_into(Url& url, std::string_view path) {
  // The path states append segments, so the old ones have to go first.
  url.path_segments_.clear();
  UrlParser parser(remove_tabs_and_newlines(path), nullptr, url, true);
  // Path parsing has no failure.
  (void)parser.run(ParseState::PathStart);
}

UrlParser::UrlParser(std::string input, const Url* base, Url& url, bool state_override)
    : input_(std::move(input)), base_(base), url_(url), state_override_(state_override) {}

// Also answers with the end marker when `pointer_` is outside the input, so callers need no range
// check of their own.
int UrlParser::current() const {
  if (pointer_ < 0 || pointer_ >= static_cast<std::ptrdiff_t>(input_.size()))
    return kEof;
  // Without the cast a byte of 0xFF could turn into -1 where char is signed, and look like the end
  // of the input.
  return static_cast<unsigned char>(input_[static_cast<std::size_t>(pointer_)]);
}

// Looks at the text after the current byte, not at the byte itself.
bool UrlParser::remaining_starts_with(std::string_view prefix) const {
  const auto next = static_cast<std::size_t>(pointer_ + 1);
  // At the end marker `next` is one past the size; the comparison stops `substr` from throwing.
  return next <= input_.size() && std::string_view(input_).substr(next).starts_with(prefix);
}

// Whether the text from the current position starts with a drive letter ("C:" or "C|")
// followed by its end or by "/", "\", "?" or "#".
bool UrlParser::remaining_starts_with_windows_drive_letter() const {
  const auto here = static_cast<std::size_t>(pointer_);
  if (here >= input_.size())
    return false;
  const std::string_view rest = std::string_view(input_).substr(here);
  if (rest.size() < 2 || !is_windows_drive_letter(rest.substr(0, 2)))
    return false;
  return rest.size() == 2 || std::string_view("/\\?#").find(rest[2]) != std::string_view::npos;
}

// Drops the last segment, except for a drive letter that is the whole path of a file URL: ".."
// cannot climb above "C:".
void UrlParser::shorten_path() {
  auto& path = url_.path_segments_;
  if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) {
    return;
  }
  if (!path.empty())
    path.pop_back();
}

// The loop in `run` adds one after the step, so the new state sees the same byte, or the end
// marker, again.
void UrlParser::reconsume(ParseState state) {
  state_ = state;
  --pointer_;
}

// The query must hold a value before the Query state writes through it. It also keeps "x?", with
// an empty query, distinct from "x" with none.
void UrlParser::start_query() {
  url_.query_ = "";
  state_ = ParseState::Query;
}

void UrlParser::start_fragment() {
  url_.fragment_ = "";
  state_ = ParseState::Fragment;
}

// Needs a base: the states that call it are entered only after a check that there is one.
void UrlParser::copy_authority_from_base() {
  url_.username_ = base_->username_;
  url_.password_ = base_->password_;
  url_.host_ = base_->host_;
  url_.port_ = base_->port_;
}

Status UrlParser::run(ParseState state) {
  state_ = state;
  for (;;) {
    const int c = current();
    Status status;
    switch (state_) {
    case ParseState::SchemeStart:
      if (is_alpha(c)) {
        buffer_.push_back(to_lower(c));
        state_ = ParseState::Scheme;
      } else {
        reconsume(ParseState::NoScheme);
      }
      break;
    case ParseState::Scheme:
      status = on_scheme(c);
      break;
    case ParseState::NoScheme:
      status = on_no_scheme(c);
      break;
    case ParseState::SpecialRelativeOrAuthority:
      // The extra step here and the loop's own step together pass both slashes. Without "//", as
      // in "http:x" against an http base, the rest is read as a relative reference.
      if (c == '/' && remaining_starts_with("/")) {
        state_ = ParseState::SpecialAuthorityIgnoreSlashes;
        ++pointer_;
      } else {
        reconsume(ParseState::Relative);
      }
      break;
    case ParseState::PathOrAuthority:
      if (c == '/') {
        state_ = ParseState::Authority;
      } else {
        reconsume(ParseState::Path);
      }
      break;
    case ParseState::Relative:
      on_relative(c);
      break;
    case ParseState::RelativeSlash:
      // A second slash, as in "//host/x", starts a new authority; "/x" keeps the one from the base
      // and replaces only the path.
      if (url_.is_special() && (c == '/' || c == '\\')) {
        state_ = ParseState::SpecialAuthorityIgnoreSlashes;
      } else if (c == '/') {
        state_ = ParseState::Authority;
      } else {
        copy_authority_from_base();
        reconsume(ParseState::Path);
      }
      break;
    case ParseState::SpecialAuthoritySlashes:
      state_ = ParseState::SpecialAuthorityIgnoreSlashes;
      if (c == '/' && remaining_starts_with("/")) {
        ++pointer_;
      } else {
        --pointer_;
      }
      break;
    case ParseState::SpecialAuthorityIgnoreSlashes:
      if (c != '/' && c != '\\') {
        reconsume(ParseState::Authority);
      }
      break;
    case ParseState::Authority:
      status = on_authority(c);
      break;
    case ParseState::Host:
      status = on_host(c);
      break;
    case ParseState::Port:
      status = on_port(c);
      break;
    case ParseState::File:
      on_file(c);
      break;
    case ParseState::FileSlash:
      on_file_slash(c);
      break;
    case ParseState::FileHost:
      status = on_file_host(c);
      break;
    case ParseState::PathStart:
      on_path_start(c);
      break;
    case ParseState::Path:
      on_path(c);
      break;
    case ParseState::OpaquePath:
      if (c == '?') {
        start_query();
      } else if (c == '#') {
        start_fragment();
      } else if (c == ' ' && (remaining_starts_with("?") || remaining_starts_with("#"))) {
        // An opaque path never ends in a bare blank, so that removing the query or fragment
        // later leaves a URL that reads back the same.
        url_.opaque_path_text_ += "%20";
      } else if (c != kEof) {
        append_encoded(url_.opaque_path_text_, c, EncodeSet::C0Control);
      }
      break;
    case ParseState::Query:
      // A further "?" is plain query text. The raw bytes are gathered until "#" or the end and
      // then encoded in one go.
      if (c == '#' || c == kEof) {
        const EncodeSet set = url_.is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
        append_percent_encoded(*url_.query_, buffer_, set);
        buffer_.clear();
        if (c == '#') {
          start_fragment();
        }
      } else {
        buffer_.push_back(static_cast<char>(c));
      }
      break;
    case ParseState::Fragment:
      if (c != kEof)
        append_encoded(*url_.fragment_, c, EncodeSet::Fragment);
      break;
    }
    if (!status)
      return status;
    // The end marker has had its step. A state that still has to see it gets its turn because the
    // step before moved `pointer_` back.
    if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size()))
      return {};
    ++pointer_;
  }
}

// Gathers the scheme in lower case up to ":", then picks the next state from the scheme, the base
// and the following slash.
Status UrlParser::on_scheme(int c) {
  if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
    buffer_.push_back(to_lower(c));
    return {};
  }
  if (c != ':') {
    // Not a scheme after all: read the whole input again as a relative reference.
    buffer_.clear();
    state_ = ParseState::NoScheme;
    // The loop's step turns -1 into 0, the first byte.
    pointer_ = -1;
    return {};
  }
  url_.scheme_ = std::move(buffer_);
  // A moved-from string has no specified content, and the next states expect an empty buffer.
  buffer_.clear();
  if (url_.scheme_ == "file") {
    state_ = ParseState::File;
  } else if (url_.is_special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
    state_ = ParseState::SpecialRelativeOrAuthority;
  } else if (url_.is_special()) {
    state_ = ParseState::SpecialAuthoritySlashes;
  } else if (remaining_starts_with("/")) {
    state_ = ParseState::PathOrAuthority;
    ++pointer_;
  } else {
    // Without a slash, as in "mailto:x", the rest is one piece of text and not a list of segments.
    url_.opaque_path_ = true;
    state_ = ParseState::OpaquePath;
  }
  return {};
}

Status UrlParser::on_no_scheme(int c) {
  if (base_ == nullptr)
    return fail(kRelativeUrlWithoutBase);
  // A base without path segments gives a relative path nothing to resolve against, so only a
  // fragment can be applied to it.
  if (base_->opaque_path_) {
    if (c != '#')
      return fail(kRelativeUrlWithOpaqueBase);
    url_.scheme_ = base_->scheme_;
    url_.opaque_path_ = true;
    url_.opaque_path_text_ = base_->opaque_path_text_;
    url_.query_ = base_->query_;
    start_fragment();
    return {};
  }
  state_ = base_->scheme_ == "file" ? ParseState::File : ParseState::Relative;
  // The next state has to see this byte as its first.
  --pointer_;
  return {};
}

// Takes over the parts of the base that the reference does not replace. Against "/a/b?q", "?r"
// keeps the path, "#f" keeps path and query, and "c" drops the query and the last segment to give
// "/a/c". An empty reference keeps path and query.
void UrlParser::on_relative(int c) {
  url_.scheme_ = base_->scheme_;
  if (c == '/' || (url_.is_special() && c == '\\')) {
    state_ = ParseState::RelativeSlash;
    return;
  }
  copy_authority_from_base();
  url_.path_segments_ = base_->path_segments_;
  url_.query_ = base_->query_;
  if (c == '?') {
    start_query();
  } else if (c == '#') {
    start_fragment();
  } else if (c != kEof) {
    url_.query_.reset();
    shorten_path();
    reconsume(ParseState::Path);
  }
}

// Gathers text without knowing yet whether it is user information or a host; an "@" settles it. In
// "a:b@c@h" the first "@" stores "a" and "b", the second adds "%40c" to the password, and "h" is
// left as the host.
Status UrlParser::on_authority(int c) {
  if (c == '@') {
    // Only the last "@" ends the user information; earlier ones belong to it.
    if (at_sign_seen_)
      buffer_.insert(0, "%40");
    at_sign_seen_ = true;
    for (char byte : buffer_) {
      // The first ":" ends the user name. The flag outlives this loop, so colons found later, even
      // after another "@", belong to the password.
      if (byte == ':' && !password_token_seen_) {
        password_token_seen_ = true;
        continue;
      }
      append_encoded(password_token_seen_ ? url_.password_ : url_.username_,
                     static_cast<unsigned char>(byte), EncodeSet::Userinfo);
    }
    buffer_.clear();
  } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url_.is_special() && c == '\\')) {
    // "u@/" has user information and no host, which is refused for every scheme.
    if (at_sign_seen_ && buffer_.empty())
      return fail(kEmptyHost);
    // Read the text after the user information again, as the host.
    pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
    // With "host" in the buffer the pointer went back 5 bytes, and the loop's step brings it to
    // the "h".
    buffer_.clear();
    state_ = ParseState::Host;
  } else {
    buffer_.push_back(static_cast<char>(c));
  }
  return {};
}

Status UrlParser::on_host(int c) {
  const bool special = url_.is_special();
  const bool ends_host = c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\');
  // Inside brackets a ":" is part of an IPv6 address and does not start the port.
  if (c == ':' && !inside_brackets_) {
    if (buffer_.empty())
      return fail(kEmptyHost);
  } else if (ends_host) {
    // Lets the PathStart state see the byte that ended the host. A ":" is not given back, so the
    // port starts right after it.
    --pointer_;
    if (special && buffer_.empty())
      return fail(kEmptyHost);
  } else {
    if (c == '[')
      inside_brackets_ = true;
    if (c == ']')
      inside_brackets_ = false;
    buffer_.push_back(static_cast<char>(c));
    return {};
  }
  auto host = parse_host(buffer_, special);
  if (!host)
    return fail(host.error());
  if (host->kind == HostKind::Opaque && host->text.empty())
    host->kind = HostKind::Empty;
  url_.host_ = std::move(*host);
  buffer_.clear();
  state_ = c == ':' && !ends_host ? ParseState::Port : ParseState::PathStart;
  return {};
}

Status UrlParser::on_port(int c) {
  if (is_digit(c)) {
    buffer_.push_back(static_cast<char>(c));
    return {};
  }
  if (c != kEof && c != '/' && c != '?' && c != '#' && !(url_.is_special() && c == '\\')) {
    return fail(kInvalidPort);
  }
  // A ":" with nothing after it is accepted and sets no port.
  if (!buffer_.empty()) {
    unsigned long value = 0;
    for (char digit : buffer_) {
      value = value * 10 + static_cast<unsigned long>(digit - '0');
      // Checked after each digit, so a long run of digits cannot overflow `value`; leading zeros
      // do no harm, and "00080" is 80.
      if (value > 65535)
        return fail(kInvalidPort);
    }
    const auto port = static_cast<std::uint16_t>(value);
    if (port == default_port(url_.scheme_)) {
      url_.port_.reset();
    } else {
      url_.port_ = port;
    }
    buffer_.clear();
  }
  reconsume(ParseState::PathStart);
  return {};
}

void UrlParser::on_file(int c) {
  // Set here as well because a relative reference with a file base arrives without a scheme.
  url_.scheme_ = "file";
  url_.host_ = Host{HostKind::Empty, "", 0, {}};
  if (c == '/' || c == '\\') {
    state_ = ParseState::FileSlash;
    return;
  }
  // Nothing to inherit: the rest is read as a path from the root.
  if (base_ == nullptr || base_->scheme_ != "file") {
    reconsume(ParseState::Path);
    return;
  }
  url_.host_ = base_->host_;
  url_.path_segments_ = base_->path_segments_;
  url_.query_ = base_->query_;
  if (c == '?') {
    start_query();
  } else if (c == '#') {
    start_fragment();
  } else if (c != kEof) {
    url_.query_.reset();
    // A reference with its own drive letter, such as "file:C:/x", replaces the base's path instead
    // of being resolved inside it.
    if (remaining_starts_with_windows_drive_letter()) {
      url_.path_segments_.clear();
    } else {
      shorten_path();
    }
    reconsume(ParseState::Path);
  }
}

void UrlParser::on_file_slash(int c) {
  if (c == '/' || c == '\\') {
    state_ = ParseState::FileHost;
    return;
  }
  if (base_ != nullptr && base_->scheme_ == "file") {
    url_.host_ = base_->host_;
    if (!remaining_starts_with_windows_drive_letter() && !base_->path_segments_.empty() &&
        is_normalized_windows_drive_letter(base_->path_segments_[0])) {
      url_.path_segments_.push_back(base_->path_segments_[0]);
    }
  }
  reconsume(ParseState::Path);
}

Status UrlParser::on_file_host(int c) {
  if (c != kEof && c != '/' && c != '\\' && c != '?' && c != '#') {
    buffer_.push_back(static_cast<char>(c));
    return {};
  }
  // The byte that ended the host is read again by the state that follows.
  --pointer_;
  if (is_windows_drive_letter(buffer_)) {
    // "file://C:/x": the drive letter starts the path; the buffer carries it there.
    state_ = ParseState::Path;
    return {};
  }
  if (buffer_.empty()) {
    url_.host_ = Host{HostKind::Empty, "", 0, {}};
  } else {
    auto host = parse_host(buffer_, true);
    if (!host)
      return fail(host.error());
    if (host->text == "localhost")
      *host = Host{HostKind::Empty, "", 0, {}};
    url_.host_ = std::move(*host);
    buffer_.clear();
  }
  state_ = ParseState::PathStart;
  return {};
}

void UrlParser::on_path_start(int c) {
  if (url_.is_special()) {
    state_ = ParseState::Path;
    // A leading slash is consumed here; any other byte is already part of the first segment.
    if (c != '/' && c != '\\')
      --pointer_;
  } else if (!state_override_ && c == '?') {
    start_query();
  } else if (!state_override_ && c == '#') {
    start_fragment();
  } else if (c != kEof) {
    state_ = ParseState::Path;
    if (c != '/')
      --pointer_;
  } else if (state_override_ && url_.host_.kind == HostKind::None) {
    // An empty path set on a URL without a host still gets one empty segment.
    url_.path_segments_.emplace_back();
  }
}

// Gathers one segment in encoded form. After a slash the state stays Path, so the next byte begins
// the next segment.
void UrlParser::on_path(int c) {
  const bool slash = c == '/' || (url_.is_special() && c == '\\');
  const bool ends_segment = c == kEof || slash || (!state_override_ && (c == '?' || c == '#'));
  if (!ends_segment) {
    append_encoded(buffer_, c, EncodeSet::Path);
    return;
  }
  finish_path_segment(c);
  // Reached with "?" or "#" only when the override is off, because otherwise they were added to
  // the segment above.
  if (c == '?') {
    start_query();
  } else if (c == '#') {
    start_fragment();
  }
}

// Ends the segment in the buffer: ".." removes the last segment, "." adds nothing, and a path
// that ends in either keeps a trailing "/".
void UrlParser::finish_path_segment(int c) {
  const bool slash = c == '/' || (url_.is_special() && c == '\\');
  auto& path = url_.path_segments_;
  if (is_double_dot_segment(buffer_)) {
    shorten_path();
    // "/a/b/.." ends as the segments "a" and "", and "/a/b/../c" as "a" and "c".
    if (!slash)
      path.emplace_back();
  } else if (is_single_dot_segment(buffer_)) {
    if (!slash)
      path.emplace_back();
  } else {
    // Only the first segment can be a drive. "C|" is stored as "C:", the form `shorten_path` looks
    // for when it protects the drive.
    if (url_.scheme_ == "file" && path.empty() && is_windows_drive_letter(buffer_)) {
      buffer_[1] = ':';
    }
    // Empty segments are kept, so "/a//b" has three.
    path.push_back(buffer_);
  }
  buffer_.clear();
}

} // namespace kavro::url
