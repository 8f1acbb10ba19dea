/*
 * Pins down how Url parses, normalises, joins and edits URLs by comparing its accessors and href()
 * with literal expectations. The starting values come from parsed(), so a text that fails to parse
 * is reported there and the test carries on with a default Url. No state is shared between tests,
 * but several setters often run on one local object, so their order decides the href() expected
 * next. Tests that loop over a table put the input in SCOPED_TRACE to show which row failed.
 */
#include "core/url/url.hpp"

#include <gtest/gtest.h>

namespace kavro::url {
namespace {

Url parsed(std::string_view text) {
  auto url = Url::parse(text);
  // The streamed message is evaluated only when the expectation fails, so error() is not read
  // after a successful parse.
  EXPECT_TRUE(url.has_value()) << text << ": " << url.error().message;
  // EXPECT_TRUE does not stop the caller, so a failed parse still has to yield a usable value
  // here.
  return url.value_or(Url());
}

TEST(Url, origin_is_scheme_host_and_a_port_other_than_the_default) {
  // A port is dropped only when it is the default of its own scheme: 443 goes for https, while 80
  // stays. The host 2130706433 is 0x7F000001, which reads as the IPv4 address 127.0.0.1.
  // Credentials, path, query and fragment play no part, and file, mailto and the unknown scheme
  // foo give "null".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://Example.com:443/path?q#f", "https://example.com"},
      {"https://u:p@example.com/", "https://example.com"},
      {"http://h:8080/", "http://h:8080"},
      {"https://h:80/", "https://h:80"},
      {"ws://h/", "ws://h"},
      {"wss://h:443", "wss://h"},
      {"ftp://h:21/", "ftp://h"},
      {"http://[::1]:81/", "http://[::1]:81"},
      {"http://2130706433/", "http://127.0.0.1"},
      {"file:///x", "null"},
      {"mailto:x", "null"},
      {"foo://h/", "null"},
  };
  for (const auto& [input, origin] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(parsed(input).origin(), origin);
  }
}

TEST(Url, components_read_back_as_parsed) {
  const Url url = parsed("https://user:pw@Host.example:8443/a/b?x=1#frag");
  EXPECT_EQ(url.scheme(), "https");
  EXPECT_TRUE(url.is_special());
  EXPECT_EQ(url.username(), "user");
  EXPECT_EQ(url.password(), "pw");
  EXPECT_EQ(url.host_kind(), HostKind::Domain);
  EXPECT_EQ(url.host(), "host.example");
  EXPECT_EQ(url.port(), 8443);
  EXPECT_EQ(url.port_or_default(), 8443);
  EXPECT_EQ(url.path(), "/a/b");
  EXPECT_EQ(url.query(), "x=1");
  EXPECT_EQ(url.fragment(), "frag");

  // port() tells only of a port that is kept, so it is empty here, while port_or_default() falls
  // back on the 443 of https.
  const Url bare = parsed("https://h");
  EXPECT_EQ(bare.port(), std::nullopt);
  EXPECT_EQ(bare.port_or_default(), 443);
  EXPECT_EQ(bare.path(), "/");
  EXPECT_EQ(bare.query(), std::nullopt);
  EXPECT_EQ(bare.fragment(), std::nullopt);

  // A part that is present but empty differs from an absent one: "?" and "#" give empty strings,
  // not nullopt, and href() writes both marks back.
  const Url empty_parts = parsed("http://h/?#");
  EXPECT_EQ(empty_parts.query(), "");
  EXPECT_EQ(empty_parts.fragment(), "");
  EXPECT_EQ(empty_parts.href(), "http://h/?#");
  EXPECT_EQ(parsed("foo://h/").port_or_default(), std::nullopt);
  // Equality holds between normalised forms: scheme and host are lowercased, and port 80 is
  // dropped for http.
  EXPECT_EQ(parsed("HTTP://H:80/"), parsed("http://h/"));
}

TEST(Url, joins_references_against_a_base) {
  // The last segment "d;p" is what a relative path replaces, so "g" lands in /b/c/. "?y" keeps the
  // path and replaces the query, "#s" keeps both, and surplus ".." segments stop at the root.
  // "https:g" names another special scheme, so the base is ignored and "g" becomes the host.
  const Url base = parsed("http://a/b/c/d;p?q");
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"\\g", "http://a/g"},
      {"//g", "http://g/"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"http:g", "http://a/b/c/g"}, // same special scheme: still relative
      {"https:g", "https://g/"},
      {"wss://x:443/y", "wss://x/y"},
      {"/api/v1/hosts/register", "http://a/api/v1/hosts/register"},
  };
  for (const auto& [reference, expected] : cases) {
    SCOPED_TRACE(reference);
    const auto joined = base.join(reference);
    // Must be an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(joined.has_value()) << joined.error().message;
    EXPECT_EQ(joined->href(), expected);
  }

  // An opaque path has no segments to resolve against, so only a reference that is just a fragment
  // can be joined.
  const Url opaque = parsed("mailto:x@y");
  EXPECT_EQ(opaque.join("z").error().message, kRelativeUrlWithOpaqueBase);
  EXPECT_EQ(opaque.join("#f")->href(), "mailto:x@y#f");
  EXPECT_EQ(parsed("file:///a/b").join("c")->href(), "file:///a/c");
  // The drive letter survives a reference that starts at the root.
  EXPECT_EQ(parsed("file:///C:/a").join("/d")->href(), "file:///C:/d");
}

TEST(Url, scheme_setter_stays_within_special_schemes_and_drops_the_new_default_port) {
  Url url = parsed("https://h:443/x");
  ASSERT_TRUE(url.set_scheme("wss").has_value());
  EXPECT_EQ(url.href(), "wss://h/x");

  // Port 443 is not the default of http, so parsing keeps it; it disappears only when the scheme
  // becomes https. The setter also takes upper case and a trailing colon.
  Url explicit_port = parsed("http://h:443/");
  ASSERT_TRUE(explicit_port.set_scheme("HTTPS:").has_value());
  EXPECT_EQ(explicit_port.href(), "https://h/");

  Url other_port = parsed("https://h:8443/");
  ASSERT_TRUE(other_port.set_scheme("ws").has_value());
  EXPECT_EQ(other_port.href(), "ws://h:8443/");

  // Refused are moves between special and other schemes, a change to file with a user name or port
  // present, a change away from file, and names that are no valid scheme.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"https://h/", "foo"},    {"mailto:x", "http"},  {"http://u@h/", "file"},
      {"http://h:81/", "file"}, {"file:///x", "http"}, {"http://h/", "1ws"},
      {"http://h/", "ht tp"},   {"http://h/", ""},
  };
  for (const auto& [input, scheme] : refused) {
    SCOPED_TRACE(std::string(input) + " -> " + std::string(scheme));
    Url target = parsed(input);
    // Taken before the call to prove that a refused change leaves the URL untouched.
    const std::string before = target.href();
    EXPECT_FALSE(target.set_scheme(scheme).has_value());
    EXPECT_EQ(target.href(), before);
  }
}

TEST(Url, path_setter_encodes_resolves_and_keeps_query_marks_in_the_path) {
  Url url = parsed("https://h/a?q#f");
  url.set_path("/api/v1/ws/host");
  EXPECT_EQ(url.href(), "https://h/api/v1/ws/host?q#f");
  // The ".." cancels "a b", and a leading slash is added. "?" and "#" must be encoded, or href()
  // would read back with a different query and fragment.
  url.set_path("a b/../c?d#e");
  EXPECT_EQ(url.path(), "/c%3Fd%23e");
  url.set_path("");
  EXPECT_EQ(url.path(), "/");

  // A phone path set on "file:///": the file scheme's path set, "\" as "/", tabs and line
  // breaks dropped, dot segments resolved; "%" stays as it is.
  Url file = parsed("file:///");
  file.set_path("/sdcard/Download/Quon/a b's 100%25.jpg");
  EXPECT_EQ(file.href(), "file:///sdcard/Download/Quon/a%20b's%20100%25.jpg");
  // The backslash acts as a slash, the tab between x and y vanishes, "." is dropped and "z/.."
  // cancels out, which leaves "/xy/w" at the end.
  file.set_path("/d/\x01\"#<>?`{}\x7F \xC3\xA9'&;$!()[]^|\\x\ty/./z/../w");
  EXPECT_EQ(file.href(), "file:///d/%01%22%23%3C%3E%3F%60%7B%7D%7F%20%C3%A9'&;$!()[]%5E|/xy/w");

  Url opaque = parsed("mailto:x");
  opaque.set_path("/y");
  EXPECT_EQ(opaque.href(), "mailto:x");

  // With its query and fragment removed, an opaque path that had a blank before them still
  // reads back as the same URL.
  Url spaced = parsed("data:text/plain,a ?q#f");
  // A bare blank at the very end would be stripped when the text is parsed again, so it has to
  // appear as %20 once nothing follows it.
  spaced.set_query(std::nullopt);
  spaced.set_fragment(std::nullopt);
  EXPECT_EQ(spaced.href(), "data:text/plain,a%20");
  EXPECT_EQ(parsed(spaced.href()).href(), spaced.href());
}

TEST(Url, query_fragment_and_credential_setters) {
  Url url = parsed("https://u:p@h:8443/x?y#z");
  ASSERT_TRUE(url.set_scheme("wss").has_value());
  url.set_path("/api/v1/ws/host");
  url.set_query(std::nullopt);
  // Both credentials must be empty before the "@" goes away too.
  ASSERT_TRUE(url.set_username("").has_value());
  ASSERT_TRUE(url.set_password("").has_value());
  EXPECT_EQ(url.href(), "wss://h:8443/api/v1/ws/host#z");

  url.set_query("a b#'");
  url.set_fragment("f g");
  EXPECT_EQ(url.href(), "wss://h:8443/api/v1/ws/host?a%20b%23%27#f%20g");
  // An empty query keeps its "?", whereas nullopt removes the fragment together with its "#".
  url.set_query("");
  url.set_fragment(std::nullopt);
  EXPECT_EQ(url.href(), "wss://h:8443/api/v1/ws/host?");

  // "@" and ":" are encoded because they would otherwise be taken for the separators around the
  // credentials.
  ASSERT_TRUE(url.set_username("n@me").has_value());
  ASSERT_TRUE(url.set_password("p:w").has_value());
  EXPECT_EQ(url.href(), "wss://n%40me:p%3Aw@h:8443/api/v1/ws/host?");

  Url file = parsed("file:///x");
  EXPECT_EQ(file.set_username("u").error().message, kCannotHaveCredentials);
  Url mail = parsed("mailto:x");
  EXPECT_FALSE(mail.set_password("p").has_value());
}

TEST(Url, appended_query_pairs_are_form_urlencoded) {
  Url url = parsed("https://h/p");
  url.append_query_pair("q", "a b&c=d/\xC3\xA9");
  EXPECT_EQ(url.href(), "https://h/p?q=a+b%26c%3Dd%2F%C3%A9");
  // "+" has to become %2B, since a plain "+" stands for a blank in this encoding. The second pair
  // is joined with "&".
  url.append_query_pair("k", "*-._~+");
  EXPECT_EQ(url.query(), "q=a+b%26c%3Dd%2F%C3%A9&k=*-._%7E%2B");

  // An empty query gets no "&" in front of its first pair.
  Url with_empty_query = parsed("https://h/p?");
  with_empty_query.append_query_pair("a", "");
  EXPECT_EQ(with_empty_query.href(), "https://h/p?a=");
}

} // namespace
} // namespace kavro::url
