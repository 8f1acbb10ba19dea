/*
 * Turns a list of ICE servers into the URIs webrtcbin takes and hands its ICE agent the machine's
 * local addresses. Each URL is split and checked first, then either fills the single STUN place or
 * becomes a TURN URI with encoded credentials. The first URL that fails ends the conversion with
 * its error, so no partial configuration comes out.
 */
#include "webrtc/detail/ice_config.hpp"

#include "webrtc/detail/gst_ptr.hpp"

#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <nice/interfaces.h>
#include <string_view>

namespace kavro::webrtc {
namespace {

constexpr std::string_view kUnknownScheme = "unknown ICE server URL scheme: ";
constexpr std::string_view kMissingHost = "ICE server URL without a host: ";

// RFC 3986 userinfo with everything but the unreserved characters percent-encoded, so that a
// ':' or '@' in a user name or credential cannot change where the URI's parts begin.
std::string encode_userinfo(std::string_view text) {
  std::string out;
  // The unsigned type keeps `byte >> 4` within 0 to 15 for bytes above 127. For example, ':' is
  // 0x3A and becomes "%3A", so "a:b@c" turns into "a%3Ab%40c".
  for (unsigned char byte : text) {
    if (g_ascii_isalnum(byte) || byte == '-' || byte == '.' || byte == '_' || byte == '~') {
      out.push_back(static_cast<char>(byte));
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0f]);
    }
  }
  return out;
}

struct ParsedUrl {
  std::string scheme; // lower case
  std::string host_port;
  std::string query; // with its "?", or empty
};

// "stun:host[:port]", "turn:host[:port][?transport=udp]"; a "//" after the colon is accepted.
Result<ParsedUrl> parse_url(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos)
    return fail(std::string(kUnknownScheme) + std::string(url));
  ParsedUrl parsed;
  // Lower case here lets the comparisons below, and the prefix and suffix tests made on the scheme
  // later, match "TURN:" as well.
  for (char c : url.substr(0, colon))
    parsed.scheme.push_back(g_ascii_tolower(c));
  if (parsed.scheme != "stun" && parsed.scheme != "stuns" && parsed.scheme != "turn" &&
      parsed.scheme != "turns") {
    return fail(std::string(kUnknownScheme) + std::string(url));
  }
  auto rest = url.substr(colon + 1);
  if (rest.starts_with("//"))
    rest.remove_prefix(2);
  // The query is cut off before the host is checked, so "turn:?transport=udp" counts as having no
  // host.
  auto question = rest.find('?');
  if (question != std::string_view::npos) {
    parsed.query = std::string(rest.substr(question));
    rest = rest.substr(0, question);
  }
  // An '@' is refused because the user name and credential come from the server entry; a second
  // '@' would blur where the host begins in the built URI.
  if (rest.empty() || rest.front() == ':' || rest.find('@') != std::string_view::npos) {
    return fail(std::string(kMissingHost) + std::string(url));
  }
  parsed.host_port = std::string(rest);
  // A port is given unless the text ends in a bracketed IPv6 address or has no colon at all.
  auto last_colon = rest.rfind(':');
  // In "[::1]" the last colon is at 2 and the bracket at 4, so there is no port and the default is
  // added. In "[::1]:5000" the colon at 5 follows the bracket, so the port stays. An IPv6 address
  // without brackets would have its last group taken for a port.
  bool has_port =
      last_colon != std::string_view::npos && (rest.front() != '[' || rest.find(']') < last_colon);
  if (!has_port)
    parsed.host_port += parsed.scheme.ends_with('s') ? ":5349" : ":3478";
  return parsed;
}

} // namespace

Result<IceConfig> ice_config_from(const std::vector<IceServer>& servers) {
  IceConfig config;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      auto parsed = parse_url(url);
      if (!parsed)
        return fail(parsed.error());
      if (parsed->scheme.starts_with("stun")) {
        // Later STUN URLs are ignored but have still been parsed, so a malformed one fails the
        // whole list.
        if (!config.stun_server)
          config.stun_server = "stun://" + parsed->host_port;
        continue;
      }
      config.turn_servers.push_back(TurnServer{
          parsed->scheme + "://" + encode_userinfo(server.username) + ":" +
              encode_userinfo(server.credential) + "@" + parsed->host_port + parsed->query,
          url});
    }
  }
  return config;
}

void gather_on_every_local_address(GstElement* webrtc) {
  GstWebRTCICE* raw_ice = nullptr;
  g_object_get(webrtc, "ice-agent", &raw_ice, nullptr);
  gst::ObjectPtr<GstWebRTCICE> ice(raw_ice);
  // Not every ICE implementation has an "agent" property; without it the function leaves gathering
  // as it is.
  if (!ice || g_object_class_find_property(G_OBJECT_GET_CLASS(ice.get()), "agent") == nullptr) {
    return;
  }
  NiceAgent* raw_agent = nullptr;
  g_object_get(ice.get(), "agent", &raw_agent, nullptr);
  gst::ObjectPtr<NiceAgent> agent(raw_agent);
  if (!agent)
    return;
  // TRUE includes loopback. Once any address is added, libnice gathers on the added ones only, so
  // all of them are passed and not just loopback. This has to happen before gathering starts.
  GList* addresses = nice_interfaces_get_local_ips(TRUE);
  for (GList* item = addresses; item != nullptr; item = item->next) {
    NiceAddress* address = nice_address_new();
    // Text that does not parse as an address is skipped, and the rest are still added.
    if (nice_address_set_from_string(address, static_cast<const gchar*>(item->data))) {
      nice_agent_add_local_address(agent.get(), address);
    }
    nice_address_free(address);
  }
  g_list_free_full(addresses, g_free);
}

} // namespace kavro::webrtc
