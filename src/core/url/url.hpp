#pragma once

// URLs read and written the way browsers do (the WHATWG URL rules), so that origins and
// addresses compare the same here as in the web front end and the peers.
//
// Supported: the special schemes http, https, ws, wss, ftp and file in full (scheme and host
// lower-cased, default ports dropped, "\" read as "/", dot segments removed, every numeric IPv4
// form written as dotted decimal, IPv6 in canonical compressed form, the percent-encode sets of
// each component), and every other scheme as a non-special URL (opaque host, or an opaque path
// such as "mailto:a@b"). Not supported: host names outside ASCII, which would need IDNA
// mapping; they are refused with kInternationalDomainUnsupported.

#include "core/result.hpp"
#include "core/url/host.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::url {

inline constexpr std::string_view kRelativeUrlWithoutBase = "relative URL without a base";
inline constexpr std::string_view kRelativeUrlWithOpaqueBase =
    "relative URL with a cannot-be-a-base base";
inline constexpr std::string_view kInvalidPort = "invalid port number";
inline constexpr std::string_view kInvalidUtf8 = "URL is not valid UTF-8";
inline constexpr std::string_view kSchemeChangeRefused = "the scheme cannot be changed to that one";
inline constexpr std::string_view kCannotHaveCredentials =
    "this URL cannot have a user name or password";

// The default port of a special scheme, or none (file, and every non-special scheme).
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

class Url {
public:
  // Parses an absolute URL. Leading and trailing C0 controls and blanks are ignored, tabs and
  // line breaks anywhere are removed.
  static Result<Url> parse(std::string_view input);
  // Parses `input` as a reference relative to `base` (an absolute path, a relative path, "..",
  // a query or a fragment only, or an absolute URL that ignores the base).
  static Result<Url> parse(std::string_view input, const Url& base);
  Result<Url> join(std::string_view reference) const { return parse(reference, *this); }

  // The serialised URL.
  std::string href() const;

  std::string_view scheme() const { return scheme_; }
  bool is_special() const { return is_special_scheme(scheme_); }
  std::string_view username() const { return username_; }
  std::string_view password() const { return password_; }

  HostKind host_kind() const { return host_.kind; }
  // The serialised host ("example.com", "127.0.0.1", "[::1]"); empty when there is none.
  std::string_view host() const { return host_.text; }
  // A host that is not empty (a file URL's empty host does not count).
  bool has_host() const { return host_.kind != HostKind::None && host_.kind != HostKind::Empty; }
  const Host& host_record() const { return host_; }

  // The port written in the URL; never the scheme's default, which parsing drops.
  std::optional<std::uint16_t> port() const { return port_; }
  std::optional<std::uint16_t> port_or_default() const;

  // The serialised path: "/a/b", "/" for an http URL without one, or an opaque path.
  std::string path() const;
  bool has_opaque_path() const { return opaque_path_; }
  // The text after "?" and after "#", already percent-encoded; none when absent.
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;

  // "scheme://host[:port]" for http, https, ws, wss and ftp URLs; "null" for every other URL
  // (an opaque origin).
  std::string origin() const;

  // The scheme setter of the URL rules: refused between a special and a non-special scheme, to
  // "file" when the URL has credentials or a port, and from "file" with an empty host. A port
  // equal to the new scheme's default is dropped.
  Status set_scheme(std::string_view scheme);
  // Replaces the whole path (ignored for an opaque path), percent-encoding and resolving dot
  // segments as parsing does; "?" and "#" become part of the path.
  void set_path(std::string_view path);
  // None removes the component; a text (possibly empty) is percent-encoded and set.
  void set_query(std::optional<std::string_view> query);
  void set_fragment(std::optional<std::string_view> fragment);
  // Refused for URLs without a host and for file URLs.
  Status set_username(std::string_view username);
  Status set_password(std::string_view password);
  // Appends "name=value" in application/x-www-form-urlencoded form, after "&" when the query
  // is not empty.
  void append_query_pair(std::string_view name, std::string_view value);

  friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

private:
  friend class UrlParser;
  bool may_have_credentials() const;

  std::string scheme_;
  std::string username_;
  std::string password_;
  Host host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::string opaque_path_text_;
  std::vector<std::string> path_segments_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

} // namespace kavro::url
