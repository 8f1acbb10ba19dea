// Condensing a statistics report into the summary the sampler logs.
#include "host/capture/detail/rtc_stats_summary.hpp"

#include <gtest/gtest.h>

namespace kavro::host {
namespace {

json::Value parse(std::string_view text) {
  return json::Value::parse(text);
}

// pair-0 and pair-1 come first by key, but each fails one condition: the first is still in
// progress, and the second has the string "true" where a boolean is needed. That leaves pair-b and
// pair-a. The summary takes pair-a although it is written later, so the order of the keys decides
// and not the order in the text.
const char* const kReport = R"({
  "pair-b": {"type": "candidate-pair", "id": "pair-b", "nominated": true, "state": "succeeded",
             "currentRoundTripTime": 0.002, "availableOutgoingBitrate": 3000000.0,
             "bytesSent": 10, "packetsSent": 1, "localCandidateId": "local-1",
             "remoteCandidateId": "remote-1"},
  "pair-a": {"type": "candidate-pair", "id": "pair-a", "nominated": true, "state": "succeeded",
             "currentRoundTripTime": null, "bytesSent": 20, "packetsSent": 2,
             "localCandidateId": "local-1", "remoteCandidateId": 7},
  "pair-0": {"type": "candidate-pair", "id": "pair-0", "nominated": true, "state": "in-progress"},
  "pair-1": {"type": "candidate-pair", "id": "pair-1", "nominated": "true", "state": "succeeded"},
  "local-1": {"type": "local-candidate", "candidateType": "host", "ip": "127.0.0.1",
              "port": 5000, "url": null},
  "out-2": {"type": "outbound-rtp", "kind": "video", "trackIdentifier": "dev-2",
            "bytesSent": 5, "packetsSent": 1, "framesEncoded": 9},
  "out-1": {"type": "outbound-rtp", "kind": "video", "trackIdentifier": "dev-1",
            "bytesSent": 7, "packetsSent": 2},
  "out-a": {"type": "outbound-rtp", "kind": "audio", "trackIdentifier": "mic"}
})";

// A field the report lacks becomes "unavailable", while one present as null stays null, so pair-a
// shows a null round-trip time beside an unavailable bitrate. Its remoteCandidateId is the number
// 7, which names no object and makes the whole remote candidate unavailable. The streams come back
// as out-1 then out-2, and the audio stream is left out.
TEST(rtc_stats, summarizes_the_first_selected_pair_and_every_outbound_video_stream) {
  const auto summary = summarize_rtc_stats(parse(kReport));
  EXPECT_EQ(summary, parse(R"({
    "outboundVideo": [
      {"bytesSent": 7, "encodeTime": "unavailable", "framesEncoded": "unavailable",
       "packetsSent": 2, "trackIdentifier": "dev-1"},
      {"bytesSent": 5, "encodeTime": "unavailable", "framesEncoded": "unavailable",
       "packetsSent": 1, "trackIdentifier": "dev-2"}],
    "selectedCandidatePair": {
      "availableIncomingBitrate": "unavailable", "availableOutgoingBitrate": "unavailable",
      "bytesSent": 20, "currentRoundTripTime": null, "id": "pair-a",
      "localCandidate": {"candidateType": "host", "ip": "127.0.0.1", "port": 5000,
                         "relayProtocol": "unavailable", "url": null},
      "packetsSent": 2, "remoteCandidate": "unavailable"}})"));
}

// Each object root here gives the normal two-part summary, even the one whose only entry is an
// error text, and that text is not carried over. An array, a string or null gives a single reason
// instead.
TEST(rtc_stats, roots_without_a_selectable_pair) {
  struct Case {
    const char* root;
    const char* summary;
  };
  const std::vector<Case> cases{
      {"{}", R"({"outboundVideo": [], "selectedCandidatePair": "unavailable"})"},
      {R"({"p": {"type": "candidate-pair", "nominated": false, "state": "succeeded"}})",
       R"({"outboundVideo": [], "selectedCandidatePair": "unavailable"})"},
      {R"({"unavailable": "get-stats timed out"})",
       R"({"outboundVideo": [], "selectedCandidatePair": "unavailable"})"},
      {"[]", R"({"unavailable": "native stats root is not an object"})"},
      {R"("text")", R"({"unavailable": "native stats root is not an object"})"},
      {"null", R"({"unavailable": "native stats root is not an object"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(summarize_rtc_stats(parse(c.root)), parse(c.summary)) << c.root;
}

TEST(rtc_stats, a_candidate_id_naming_another_kind_of_object_is_summarized_all_the_same) {
  const auto root = parse(R"({"out": {"type": "outbound-rtp", "ip": "x"}})");
  EXPECT_EQ(summarize_ice_candidate(root, "out"),
            parse(R"({"candidateType": "unavailable", "ip": "x", "port": "unavailable",
                      "relayProtocol": "unavailable", "url": "unavailable"})"));
  // The id must equal a key in full: "ou" is only the start of "out" and finds nothing, just as an
  // absent id does.
  EXPECT_EQ(summarize_ice_candidate(root, "ou"), "unavailable");
  EXPECT_EQ(summarize_ice_candidate(root, std::nullopt), "unavailable");
}

} // namespace
} // namespace kavro::host
