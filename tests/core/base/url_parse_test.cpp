/*
 * Checks the URL parser by what it writes back: each table pairs an input with its normalised
 * form, or with an empty text if the input must be refused. The tables go through expect_parses,
 * which also parses the normalised form again to show that it is stable. Single URLs are then
 * examined for host kind, host text, port and path, and refused ones for their error message. The
 * cases follow the rules browsers use, except that international domain names are refused.
 */
#include "core/url/url.hpp"

#include <gtest/gtest.h>

namespace kavro::url {
namespace {

struct ParseCase {
  std::string_view input;
  std::string_view href; // empty: the input must be refused
};

// Runs one case. The input is printed with escapes in the trace, so control characters and broken
// UTF-8 stay readable in a failure.
void expect_parses(const ParseCase& c) {
  SCOPED_TRACE(::testing::PrintToString(c.input));
  const auto url = Url::parse(c.input);
  if (c.href.empty()) {
    // The message is evaluated only if the expectation fails, which is just when there is a URL to
    // take href from.
    EXPECT_FALSE(url.has_value()) << url->href();
    return;
  }
  // A failed ASSERT leaves only this helper, so the caller's loop still runs its remaining cases.
  ASSERT_TRUE(url.has_value()) << url.error().message;
  EXPECT_EQ(url->href(), c.href);
  // A serialised URL reads back as itself.
  EXPECT_EQ(Url::parse(url->href()).value().href(), c.href);
}

// A port is dropped only if it is the default of its own scheme: 443 goes from https, but 80
// stays. Leading zeros go as well, and 65535 is the highest port accepted. Blanks and control
// characters are trimmed at both ends, while tabs and line breaks are removed from the middle too.
// Special schemes take backslashes as slashes and accept too few or too many of them before the
// host.
TEST(UrlParse, normalises_scheme_host_default_port_and_separators) {
  const ParseCase cases[] = {
      {"HTTP://EXAMPLE.COM:80/a", "http://example.com/a"},
      {"https://Example.com:443", "https://example.com/"},
      {"wss://h:443/x", "wss://h/x"},
      {"ws://h:80", "ws://h/"},
      {"ftp://h:21/f", "ftp://h/f"},
      {"https://h:80/", "https://h:80/"},
      {"http://h:8080", "http://h:8080/"},
      {"http://h:008080/", "http://h:8080/"},
      {"http://h:/", "http://h/"},
      {"http://h:65535/", "http://h:65535/"},
      {"http://h:65536/", ""},
      {"http://h:8a/", ""},
      {"  http://example.com/ \n", "http://example.com/"},
      {"\x01http://example.com/\x1f", "http://example.com/"},
      {"ht\ttp://exa\nmple.com/p\ra", "http://example.com/pa"},
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
      {"http:example.com/", "http://example.com/"},
      {"http:/example.com/", "http://example.com/"},
      {"https:///example.com/", "https://example.com/"},
      {"http://ExAmPlE.CoM", "http://example.com/"},
      {"http://%41.com/", "http://a.com/"},
      {"http://h?q", "http://h/?q"},
      {"http://h#f", "http://h/#f"},
      {"http://", ""},
      {"http:///", ""},
      {"http://:80/", ""},
      {"", ""},
      {"no scheme", ""},
      {"/just/a/path", ""},
      {"http://h/\xFF", ""}, // not UTF-8
  };
  for (const ParseCase& c : cases)
    expect_parses(c);
}

// "%2e" counts as a dot in either case, so "/a/%2e%2E/c" loses "a" and becomes "/c". A dot segment
// at the end leaves a closing slash, and ".." at the root has nothing to remove. An invalid escape
// such as "%zz" is kept as it stands, neither refused nor encoded again.
TEST(UrlParse, removes_dot_segments_and_percent_encodes_the_path) {
  const ParseCase cases[] = {
      {"http://h/a/./b/../c", "http://h/a/c"},
      {"http://h/a/%2e%2E/c", "http://h/c"},
      {"http://h/a/.%2e/c", "http://h/c"},
      {"http://h/a/..", "http://h/"},
      {"http://h/a/b/..", "http://h/a/"},
      {"http://h/a/b/.", "http://h/a/b/"},
      {"http://h/..", "http://h/"},
      {"http://h/../../a", "http://h/a"},
      {"http://h/a/...", "http://h/a/..."},
      {"http://h/a b<>\"`{}", "http://h/a%20b%3C%3E%22%60%7B%7D"},
      {"http://h/^|[]'!$&()*+,;=:@%zz", "http://h/%5E|[]'!$&()*+,;=:@%zz"},
      // As browsers write it now: "^" is encoded in a path, special or not, and nowhere else.
      {"http://x/a^b", "http://x/a%5Eb"},
      {"foo://h/a^b", "foo://h/a%5Eb"},
      {"http://h/?a^b#c^d", "http://h/?a^b#c^d"},
      {"http://h/\xC3\xBC\x7F", "http://h/%C3%BC%7F"},
      {"http://h/a//b", "http://h/a//b"},
  };
  for (const ParseCase& c : cases)
    expect_parses(c);
}

// The last "@" ends the user information, so earlier ones become "%40"; the first colon starts the
// password, so later ones become "%3A". An empty password loses its colon, and empty user
// information loses its "@". A backtick stays bare in a query but is encoded in a fragment.
TEST(UrlParse, encodes_query_fragment_and_user_information_by_their_own_sets) {
  const ParseCase cases[] = {
      {"http://h/?a b'\"<>`{}", "http://h/?a%20b%27%22%3C%3E`{}"},
      {"foo://h/?a b'", "foo://h/?a%20b'"}, // "'" is kept outside special schemes
      {"http://h/?q#a b`<>\"#", "http://h/?q#a%20b%60%3C%3E%22#"},
      {"http://h/#\xC3\xA9", "http://h/#%C3%A9"},
      {"http://user:pa ss@h/", "http://user:pa%20ss@h/"},
      {"http://a@b@h/", "http://a%40b@h/"},
      {"http://u:p:q@h/", "http://u:p%3Aq@h/"},
      {"http://:pass@h/", "http://:pass@h/"},
      {"http://user:@h/", "http://user@h/"},
      {"http://@h/", "http://h/"},
      {"http://u:p@h:81/", "http://u:p@h:81/"},
      {"http://user@/", ""},
      {"http://user@", ""},
  };
  for (const ParseCase& c : cases)
    expect_parses(c);
}

// The last part fills the bytes left over: in 192.168.257 it covers two, and 257 is 1 * 256 + 1,
// giving "1.1". A leading 0 means octal and 0x hexadecimal, so 0177 is 127 and 09 is an error. A
// host whose last label is a number must be a valid IPv4 address, which is why "foo.09" is refused
// and not taken as a domain.
TEST(UrlParse, reads_every_numeric_ipv4_form_as_dotted_decimal) {
  const ParseCase cases[] = {
      {"http://127.0.0.1/", "http://127.0.0.1/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://0X7F.0.0.1/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://192.168.257/", "http://192.168.1.1/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      {"http://0x/", "http://0.0.0.0/"},
      {"http://%31%32%37.1/", "http://127.0.0.1/"},
      {"http://example.1com/", "http://example.1com/"}, // last label is no number: a domain
      {"http://4294967296/", ""},
      {"http://256.0.0.1/", ""},
      {"http://1.2.3.4.5/", ""},
      {"http://1.2.65535/", "http://1.2.255.255/"}, // the last part fills the bytes left
      {"http://1.2.65536/", ""},
      {"http://1.2.3.256/", ""},
      {"http://09/", ""},
      {"http://foo.09/", ""},
      {"http://1..2/", ""},
  };
  for (const ParseCase& c : cases)
    expect_parses(c);

  // Host kind, number and text all describe the address after it was read, not the "0x7f.1" of the
  // input, and the port is not part of the host.
  const auto url = Url::parse("http://0x7f.1:8080/");
  EXPECT_EQ(url->host_kind(), HostKind::Ipv4);
  EXPECT_EQ(url->host_record().ipv4, 0x7F000001u);
  EXPECT_EQ(url->host(), "127.0.0.1");
}

// The longest run of zero groups becomes "::", so 1:0:0:2:0:0:0:3 shortens the run of three and
// keeps the run of two. An IPv4 tail is rewritten as two hex groups: 192.168 is c0a8, and 0.1 is
// 1.
TEST(UrlParse, writes_ipv6_literals_in_canonical_compressed_form) {
  const ParseCase cases[] = {
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[2001:DB8::0:1]/", "http://[2001:db8::1]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/"},    // first of two equal runs
      {"http://[::1:2:3:4:5:6:7]/", "http://[0:1:2:3:4:5:6:7]/"}, // one zero stays a zero
      {"http://[1::]/", "http://[1::]/"},
      {"http://[::]/", "http://[::]/"},
      {"http://[0001:0db8:0000::00ff]:8080/", "http://[1:db8::ff]:8080/"},
      {"http://[::1/", ""},
      {"http://[1:2:3:4:5:6:7:8:9]/", ""},
      {"http://[1::2::3]/", ""},
      {"http://[::1.2.3]/", ""},
      {"http://[::01.2.3.4]/", ""},
      {"http://[::1.2.3.256]/", ""},
      {"http://[g::1]/", ""},
      {"http://[1:2:3:4:5:6:7]/", ""},
      {"http://[:1]/", ""},
      {"http://[1:]/", ""},
      {"http://[12345::1]/", ""},
  };
  for (const ParseCase& c : cases)
    expect_parses(c);

  const auto url = Url::parse("https://[::1]:8443/x");
  EXPECT_EQ(url->host_kind(), HostKind::Ipv6);
  // The host text keeps its brackets, unlike the literals that the IP address parser takes.
  EXPECT_EQ(url->host(), "[::1]");
  EXPECT_EQ(url->port(), 8443);
}

TEST(UrlParse, refuses_non_ascii_and_forbidden_host_characters) {
  // Escapes in a host are decoded before its characters are checked, so "%25" and "%00" are
  // refused for the characters they stand for. The last literal is split because "b" would
  // otherwise be read as part of the hex escape.
  const std::string_view refused[] = {
      "http://ex\xC3\xA4mple.com/",
      "http://%C3%A4.com/",
      "http://exa mple.com/",
      "http://a<b/",
      "http://a%25b/",
      "http://a^b/",
      "http://a|b/",
      "http://a%00b/",
      "http://a\x7F"
      "b/",
  };
  for (std::string_view input : refused) {
    SCOPED_TRACE(::testing::PrintToString(input));
    EXPECT_FALSE(Url::parse(input).has_value());
  }
  EXPECT_EQ(Url::parse("http://ex\xC3\xA4mple.com/").error().message,
            kInternationalDomainUnsupported);
  // A label already in Punycode needs IDNA to be checked as much as one outside ASCII.
  for (std::string_view encoded : {"http://xn--nxasmq6b.com/", "https://XN--abc.example/",
                                   "http://a.xn--p1ai/", "ws://%78n--a.test/", "http://xn--/"}) {
    // The prefix is found in any letter case, in a later label, and when written with an escape:
    // "%78n--a" is "xn--a".
    SCOPED_TRACE(encoded);
    const auto url = Url::parse(encoded);
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().message, kInternationalDomainUnsupported);
  }
  // Near misses stay valid: the prefix needs both hyphens and must stand at the start of a label.
  for (std::string_view plain : {"http://xn-a.com/", "http://axn--b.com/", "http://a.xn-/"}) {
    SCOPED_TRACE(plain);
    EXPECT_TRUE(Url::parse(plain).has_value());
  }
  // An opaque host of another scheme is not a domain: nothing to check.
  EXPECT_EQ(Url::parse("foo://xn--abc/")->host(), "xn--abc");
  EXPECT_EQ(Url::parse("http://a<b/").error().message, kInvalidDomainCharacter);
  // The last label is a number, so the host fails as an IPv4 address and not as a domain.
  EXPECT_EQ(Url::parse("http://300.1.1.1/").error().message, kInvalidIpv4Address);
  EXPECT_EQ(Url::parse("http://[::1::]/").error().message, kInvalidIpv6Address);
  EXPECT_EQ(Url::parse("http://h:99999/").error().message, kInvalidPort);
  EXPECT_EQ(Url::parse("/a").error().message, kRelativeUrlWithoutBase);
}

// "localhost" is turned into the empty host, while another server name is kept. A drive letter is
// never taken for a host, is written with ":" even if it came with "|", and is not removed by
// "..": "/C:/../x" stays on "C:".
TEST(UrlParse, file_urls_keep_an_empty_host_and_drive_letters) {
  const ParseCase cases[] = {
      {"file:///tmp/a b", "file:///tmp/a%20b"},
      {"file://localhost/etc", "file:///etc"},
      {"file://LOCALHOST/etc", "file:///etc"},
      {"file://server/share", "file://server/share"},
      {"file:/tmp", "file:///tmp"},
      {"file:tmp", "file:///tmp"},
      {"file:c:\\foo\\bar.html", "file:///c:/foo/bar.html"},
      {"file:///C|/x", "file:///C:/x"},
      {"file:///C:/../x", "file:///C:/x"},
      {"file://C:/x", "file:///C:/x"},
      {"FILE:///a/../b", "file:///b"},
  };
  for (const ParseCase& c : cases)
    expect_parses(c);
  // An empty host counts as no host, although href still writes the two slashes.
  EXPECT_FALSE(Url::parse("file:///x")->has_host());
}

// Without a slash after the scheme the rest is an opaque path, in which dot segments and blanks
// have no special role except at its end: of the two blanks in "sc:a  #f" only the second is
// encoded. A host outside ASCII is percent-encoded here, where http refuses it, but a blank in the
// host is refused in both.
TEST(UrlParse, other_schemes_keep_an_opaque_host_or_path) {
  const ParseCase cases[] = {
      {"mailto:a@b.c", "mailto:a@b.c"},
      {"javascript:alert(1)", "javascript:alert(1)"},
      {"data:text/plain,a b", "data:text/plain,a b"},
      // The blank right before a query or a fragment is encoded, so that an opaque path never
      // ends in a bare one; the others stay.
      {"data:text/plain,a ?x", "data:text/plain,a%20?x"},
      {"sc:a  #f", "sc:a %20#f"},
      {"sc:a b ?q#f", "sc:a b%20?q#f"},
      {"sc:a ^b", "sc:a ^b"},
      {"urn:x:\xC3\xA9\x01y", "urn:x:%C3%A9%01y"},
      {"foo://Host/A", "foo://Host/A"}, // an opaque host keeps its case
      {"foo://h:99/a/../b", "foo://h:99/b"},
      {"foo:/a/../b", "foo:/b"},
      {"foo:/..//a", "foo:/.//a"}, // "/." keeps the empty first segment from reading as a host
      {"foo://", "foo://"},
      {"foo://h\xC3\xA9/", "foo://h%C3%A9/"},
      {"foo://a b/", ""},
      {"git+ssh://u@h/r", "git+ssh://u@h/r"},
  };
  for (const ParseCase& c : cases)
    expect_parses(c);

  // The "@" of a mail address belongs to the opaque path and does not split off user information
  // or a host.
  const auto mail = Url::parse("mailto:a@b.c");
  EXPECT_TRUE(mail->has_opaque_path());
  EXPECT_FALSE(mail->has_host());
  EXPECT_EQ(mail->path(), "a@b.c");
}

} // namespace
} // namespace kavro::url
