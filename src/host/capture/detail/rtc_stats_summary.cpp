/*
 * Reduces a statistics report, a JSON object whose members are the single statistics, to the few
 * values worth logging. The root is walked twice in name order: once for the first selected
 * candidate pair, once to collect the outbound video streams. The pair names its two candidates by
 * id, and these are looked up as members of the same root. Missing values become a fixed text
 * instead of an error, so the result keeps its shape.
 */
#include "host/capture/detail/rtc_stats_summary.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace kavro::host {
namespace {

// A present member unchanged (deeply copied), else "unavailable".
json::Value copied(const json::Value& source, std::string_view member) {
  if (!source.is_object())
    return kStatUnavailable;
  const auto found = source.find(std::string(member));
  return found == source.end() ? json::Value(kStatUnavailable) : *found;
}

// False when the member is absent or is not a string, so callers need no type check of their own.
bool text_equals(const json::Value& object, std::string_view member, std::string_view text) {
  const auto found = object.find(std::string(member));
  return found != object.end() && found->is_string() &&
         found->get_ref<const std::string&>() == text;
}

// The root's members in ascending byte order of their names.
std::vector<const json::Value::object_t::value_type*> in_key_order(const json::Value& root) {
  // The pointers refer into the root, which must outlive the list and stay unchanged while it is
  // used.
  std::vector<const json::Value::object_t::value_type*> members;
  for (const auto& member : root.get_ref<const json::Value::object_t&>())
    members.push_back(&member);
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  return members;
}

// The returned view points into the string held by the object and is valid only as long as that
// string.
std::optional<std::string_view> text_member(const json::Value& object, std::string_view member) {
  const auto found = object.find(std::string(member));
  if (found == object.end() || !found->is_string())
    return std::nullopt;
  return std::string_view(found->get_ref<const std::string&>());
}

bool is_selected_pair(const json::Value& stats) {
  if (!stats.is_object() || !text_equals(stats, "type", "candidate-pair"))
    return false;
  const auto nominated = stats.find("nominated");
  // Only a boolean true counts; a text "true" or a number does not make a pair selected.
  if (nominated == stats.end() || !nominated->is_boolean() || !nominated->get<bool>())
    return false;
  return text_equals(stats, "state", "succeeded");
}

} // namespace

json::Value summarize_ice_candidate(const json::Value& root, std::optional<std::string_view> id) {
  // No id, or an id the root lacks, makes the whole candidate one text; a candidate that is found
  // gives an object in which single members may be unavailable.
  if (!id || !root.is_object() || root.empty())
    return kStatUnavailable;
  const auto found = root.find(std::string(*id));
  if (found == root.end())
    return kStatUnavailable;
  json::Value summary = json::Value::object();
  for (const auto* member : {"candidateType", "ip", "port", "relayProtocol", "url"})
    summary[member] = copied(*found, member);
  return summary;
}

std::optional<json::Value> summarize_outbound_video(const json::Value& stats) {
  if (!stats.is_object() || !text_equals(stats, "type", "outbound-rtp") ||
      !text_equals(stats, "kind", "video"))
    return std::nullopt;
  // Two of the members read "unavailable" for every stream, whatever the report holds; the other
  // three are copied from it.
  return json::Value{{"bytesSent", copied(stats, "bytesSent")},
                     {"encodeTime", kStatUnavailable},
                     {"framesEncoded", kStatUnavailable},
                     {"packetsSent", copied(stats, "packetsSent")},
                     {"trackIdentifier", copied(stats, "trackIdentifier")}};
}

json::Value summarize_rtc_stats(const json::Value& root) {
  if (!root.is_object())
    return json::Value{{"unavailable", kRootNotObject}};
  const auto members = in_key_order(root);
  json::Value pair = kStatUnavailable;
  for (const auto* member : members) {
    const auto& stats = member->second;
    if (!is_selected_pair(stats))
      continue;
    pair = json::Value{
        {"availableIncomingBitrate", copied(stats, "availableIncomingBitrate")},
        {"availableOutgoingBitrate", copied(stats, "availableOutgoingBitrate")},
        {"bytesSent", copied(stats, "bytesSent")},
        {"currentRoundTripTime", copied(stats, "currentRoundTripTime")},
        {"id", copied(stats, "id")},
        {"localCandidate", summarize_ice_candidate(root, text_member(stats, "localCandidateId"))},
        {"packetsSent", copied(stats, "packetsSent")},
        {"remoteCandidate",
         summarize_ice_candidate(root, text_member(stats, "remoteCandidateId"))}};
    // The first match wins, and the sorted order makes that choice repeatable: of two selected
    // pairs named "CP10" and "CP2", "CP10" is reported because "1" sorts before "2".
    break;
  }
  json::Value outbound = json::Value::array();
  for (const auto* member : members) {
    // Statistics of other types or kinds give nothing and are skipped, so a report without video
    // yields an empty array.
    if (auto summary = summarize_outbound_video(member->second))
      outbound.push_back(std::move(*summary));
  }
  return json::Value{{"outboundVideo", std::move(outbound)},
                     {"selectedCandidatePair", std::move(pair)}};
}

} // namespace kavro::host
