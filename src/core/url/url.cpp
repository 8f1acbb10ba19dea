/*
 * Holds the parts of a URL in the form they are written, so that serialising is plain joining and
 * the setters do the encoding. Both parse functions hand over to UrlParser, which as a friend can
 * fill the private fields, and href() puts them together again. Equality compares href() texts, so
 * a change to the serialiser also changes which URLs count as equal. The setters that can refuse
 * check everything before they assign, so a refusal leaves the URL as it was.
 */
#include "core/url/url.hpp"

#include "core/url/detail/parser.hpp"
#include "core/url/detail/percent_encoding.hpp"

#include <array>
#include <fmt/format.h>

namespace kavro::url {
namespace {

// A special scheme may have no default port, as "file" shows, so a missing port alone does not
// mean that a scheme is not special.
struct SpecialScheme {
  std::string_view name;
  std::optional<std::uint16_t> port;
};

constexpr std::array<SpecialScheme, 6> kSpecialSchemes = {{
    {"ftp", 21},
    {"file", std::nullopt},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

// Matches exact lower-case names, so "HTTP" is not found. The pointer leads into a constant table
// and stays valid.
const SpecialScheme* find_special(std::string_view scheme) {
  for (const SpecialScheme& special : kSpecialSchemes) {
    if (special.name == scheme)
      return &special;
  }
  return nullptr;
}

} // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  const SpecialScheme* special = find_special(scheme);
  return special != nullptr ? special->port : std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return find_special(scheme) != nullptr;
}

Result<Url> Url::parse(std::string_view input) {
  return UrlParser::parse(input, nullptr);
}

Result<Url> Url::parse(std::string_view input, const Url& base) {
  return UrlParser::parse(input, &base);
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_.kind != HostKind::None) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty())
        out += ":" + password_;
      out += "@";
    }
    out += host_.text;
    if (port_)
      out += fmt::format(":{}", *port_);
  } else if (!opaque_path_ && path_segments_.size() > 1 && path_segments_[0].empty()) {
    // Without "/." the path "//x" would read back as a host.
    out += "/.";
  }
  out += path();
  if (query_)
    out += "?" + *query_;
  if (fragment_)
    out += "#" + *fragment_;
  return out;
}

std::optional<std::uint16_t> Url::port_or_default() const {
  return port_ ? port_ : default_port(scheme_);
}

// Each segment brings its own leading slash, so {"a", "b", ""} gives "/a/b/" and an empty list
// gives an empty path.
std::string Url::path() const {
  if (opaque_path_)
    return opaque_path_text_;
  std::string out;
  for (const std::string& segment : path_segments_) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::optional<std::string_view> Url::query() const {
  if (!query_)
    return std::nullopt;
  return std::string_view(*query_);
}

std::optional<std::string_view> Url::fragment() const {
  if (!fragment_)
    return std::nullopt;
  return std::string_view(*fragment_);
}

// Leaves out user name and password. The "null" texts of two URLs compare equal although opaque
// origins are never the same origin, so callers must treat that text apart.
std::string Url::origin() const {
  if (!is_special() || scheme_ == "file")
    return "null";
  std::string out = scheme_ + "://" + host_.text;
  if (port_)
    out += fmt::format(":{}", *port_);
  return out;
}

Status Url::set_scheme(std::string_view scheme) {
  const std::optional<std::string> next = read_scheme_for_setter(scheme);
  if (!next)
    return fail(kSchemeChangeRefused);
  const bool has_credentials = !username_.empty() || !password_.empty();
  // Going from http to ftp passes, while http to a non-special scheme is refused, and so is https
  // with port 8443 to "file".
  if (is_special_scheme(scheme_) != is_special_scheme(*next) ||
      ((has_credentials || port_) && *next == "file") ||
      (scheme_ == "file" && host_.kind == HostKind::Empty)) {
    return fail(kSchemeChangeRefused);
  }
  scheme_ = *next;
  if (port_ == default_port(scheme_))
    port_.reset();
  return {};
}

void Url::set_path(std::string_view path) {
  if (opaque_path_)
    return;
  UrlParser::parse_path_into(*this, path);
}

void Url::set_query(std::optional<std::string_view> query) {
  if (!query) {
    query_.reset();
    return;
  }
  // Tabs and line breaks go before encoding, which could otherwise turn them into escapes that
  // stay in the URL. The text is given without its "?", which href() writes.
  query_ = percent_encode(remove_tabs_and_newlines(*query),
                          is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
  if (!fragment) {
    fragment_.reset();
    return;
  }
  fragment_ = percent_encode(remove_tabs_and_newlines(*fragment), EncodeSet::Fragment);
}

bool Url::may_have_credentials() const {
  return has_host() && scheme_ != "file";
}

// An empty name clears the field, and once the password is empty too, href() drops the "@".
Status Url::set_username(std::string_view username) {
  if (!may_have_credentials())
    return fail(kCannotHaveCredentials);
  username_ = percent_encode(username, EncodeSet::Userinfo);
  return {};
}

Status Url::set_password(std::string_view password) {
  if (!may_have_credentials())
    return fail(kCannotHaveCredentials);
  password_ = percent_encode(password, EncodeSet::Userinfo);
  return {};
}

// On a URL without a query, a=1 and then b=2 give "a=1" and "a=1&b=2". A query that is present but
// empty gets no leading "&".
void Url::append_query_pair(std::string_view name, std::string_view value) {
  if (!query_)
    query_.emplace();
  if (!query_->empty())
    query_->push_back('&');
  append_form_urlencoded(*query_, name);
  query_->push_back('=');
  append_form_urlencoded(*query_, value);
}

} // namespace kavro::url
