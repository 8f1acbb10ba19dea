#pragma once

// The percent-encode sets of URLs. Every byte outside printable ASCII is always encoded; each
// set adds the ASCII characters that would break the URL component it is used for.

#include <string>
#include <string_view>

namespace kavro::url {

enum class EncodeSet {
  C0Control,    // opaque hosts and opaque paths
  Fragment,     // + blank " < > `
  Query,        // + blank " # < >
  SpecialQuery, // query of http, https, ws, wss, ftp, file: Query + '
  Path,         // Query + ? ^ ` { }
  Userinfo,     // Path + / : ; = @ [ \ ] |
};

bool is_in_encode_set(unsigned char byte, EncodeSet set);

void append_percent_encoded(std::string& out, std::string_view bytes, EncodeSet set);
std::string percent_encode(std::string_view bytes, EncodeSet set);

// "%" and two hexadecimal digits become that byte; any other "%" stays as it is.
std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded: ASCII letters, digits and * - . _ stay, a blank becomes
// "+", every other byte is percent-encoded.
void append_form_urlencoded(std::string& out, std::string_view bytes);

} // namespace kavro::url
