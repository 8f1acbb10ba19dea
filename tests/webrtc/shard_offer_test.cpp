/*
 * Checks how the shard side turns an offer into an answer, or into an error with an exact text.
 * The fixture's accept() runs accept_shard_offer to its end and returns the result, so each test
 * is a plain call followed by checks. The refusals follow the path of an offer: size, device count
 * and ids, then the JSON, the ICE servers, the remote description and the codec choice. The
 * accepting tests take offers from a viewer peer and read the answer section by section. No media
 * is sent here.
 */
#include "tests/support/waiting.hpp"
#include "tests/webrtc/support.hpp"
#include "webrtc/connection.hpp"
#include "webrtc/detail/peer_connection.hpp"
#include "webrtc/shard_peer.hpp"

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

namespace kavro::webrtc {
namespace {

using namespace testing;
using peers::ViewerOptions;
using peers::ViewerPeer;

// A section without ICE credentials, which webrtcbin refuses to apply.
constexpr const char* kSdpWithoutIce =
    "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\n"
    "c=IN IP4 0.0.0.0\r\na=mid:0\r\na=recvonly\r\na=rtpmap:102 H264/90000\r\n"
    "a=fmtp:102 packetization-mode=1;profile-level-id=42e01f\r\n";

class ShardOffer : public TransportTest {
protected:
  // run() returns the finished result, so the by-value `offer` is alive for as long as the
  // coroutine can refer to it.
  TransportResult<ShardAnswer> accept(std::string offer, std::vector<std::string> ids,
                                      std::vector<IceServer> servers = {},
                                      std::chrono::milliseconds gathering = kTestGathering) {
    return run(accept_shard_offer(offer, std::move(ids), std::move(servers), gathering));
  }
};

std::vector<std::string> numbered_ids(std::size_t count, std::size_t length = 8) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < count; ++i) {
    // The number keeps the ids distinct and the padding brings them to the wanted length: with
    // length 8, 1 gives "phone-1x" and 10 gives "phone-10".
    std::string id = "phone-" + std::to_string(i);
    // std::max keeps resize from cutting a longer id: "phone-100" has 9 characters and stays whole
    // at length 8. Without it, 100 and 101 would both shrink to "phone-10" and be refused as
    // duplicates.
    id.resize(std::max(length, id.size()), 'x');
    ids.push_back(id);
  }
  return ids;
}

TEST_F(ShardOffer, refuses_sizes_counts_and_ids_out_of_bounds_before_anything_is_built) {
  // Valid JSON of a valid size, so the cases that use it get past the size check and fail on their
  // count or ids.
  const std::string small = R"({"type":"offer","sdp":"v=0"})";
  const auto size_invalid = TransportError::invalid_offer("shard SDP size is invalid");
  const auto count_invalid = TransportError::negotiation("shard device count is invalid");
  const auto ids_invalid = TransportError::negotiation("shard device ids are invalid");
  struct Case {
    const char* name;
    std::string offer;
    std::vector<std::string> ids;
    TransportError error;
  };
  // Some cases break two rules at once to pin the order of the checks. The oversized offer has no
  // ids either, yet the size error wins; the last case has both repeated ids and bad JSON, yet the
  // ids are reported. The numbers sit one past the limits: 524289 is 512 * 1024 + 1, and 129 is
  // one more than the accepted 128.
  const std::vector<Case> cases = {
      {"empty offer", "", {"a"}, size_invalid},
      {"offer of 524289 bytes, before the count", std::string(524289, ' '), {}, size_invalid},
      {"no phone", small, {}, count_invalid},
      {"129 phones", small, numbered_ids(129), count_invalid},
      {"empty id", small, {"a", ""}, ids_invalid},
      {"id of 129 bytes", small, {std::string(129, 'a')}, ids_invalid},
      {"same id twice", small, {"a", "b", "a"}, ids_invalid},
      {"blank in an id", small, {"phone a"}, ids_invalid},
      {"tab in an id", small, {"phone\ta"}, ids_invalid},
      {"line feed in an id", small, {"phone\na"}, ids_invalid},
      {"control character in an id", small, {std::string("phone\x01", 6)}, ids_invalid},
      {"DEL in an id", small, {"phone\x7f"}, ids_invalid},
      {"ids before the offer's JSON", "not json", {"a", "a"}, ids_invalid},
  };
  for (const auto& c : cases) {
    auto accepted = accept(c.offer, c.ids);
    ASSERT_FALSE(accepted) << c.name;
    EXPECT_EQ(accepted.error(), c.error) << c.name;
  }
  // Read at once, without waiting for the number to fall. The fixture's SetUp begins each test at
  // zero, so a peer still alive from one of the cases would show here.
  EXPECT_EQ(live_peer_connections(), 0U);
}

TEST_F(ShardOffer, refuses_offer_text_that_is_no_session_description) {
  struct Case {
    std::string offer;
    std::string text;
  };
  // Columns count from 1. In the first case the object ends at column 28, the blank is 29 and the
  // stray x is 30. "not json" fails at column 2, where the o does not continue the literal that n
  // began. The unknown variant is reported at the closing quote of its string, column 14.
  const std::vector<Case> cases = {
      {R"({"type":"offer","sdp":"v=0"} x)",
       "parse_remote_offer: trailing characters at line 1 column 30"},
      {"not json", "parse_remote_offer: expected ident at line 1 column 2"},
      {R"({"type":"offer"})", "parse_remote_offer: missing field `sdp` at line 1 column 16"},
      {R"({"type":"offe","sdp":""})",
       "parse_remote_offer: unknown variant `offe`, expected one of `offer`, `pranswer`, "
       "`answer`, `rollback` at line 1 column 14"},
  };
  for (const auto& c : cases) {
    auto accepted = accept(c.offer, {"a"});
    ASSERT_FALSE(accepted) << c.offer;
    EXPECT_EQ(accepted.error(), TransportError::invalid_offer(c.text)) << c.offer;
  }
}

TEST_F(ShardOffer, accepts_the_largest_offer_and_device_list) {
  ViewerPeer viewer(ViewerOptions{.video_sections = 1, .channels = {}});
  auto offer = viewer.make_offer();
  // Makes sure there is something to pad, so that the loop below really adds trailing white space.
  ASSERT_LT(offer.size(), kMaxShardOfferBytes);
  std::string padded = offer;
  // Cycles through the four characters JSON accepts as white space, chosen by the current length,
  // so each of them appears after the object. The description is unchanged and only the size
  // reaches the limit.
  while (padded.size() < kMaxShardOfferBytes)
    padded += " \t\r\n"[padded.size() % 4];
  ASSERT_EQ(padded.size(), kMaxShardOfferBytes);
  // Both limits are used in full: the highest number of devices, each with an id of the greatest
  // length. One section is enough, since every device gets a track on the peer whether or not the
  // offer has a place for it.
  auto accepted = accept(padded, numbered_ids(kMaxShardDevices, kMaxDeviceIdBytes));
  ASSERT_TRUE(accepted) << accepted.error().display();
  EXPECT_EQ(accepted->peer->video_tracks.size(), kMaxShardDevices);
}

TEST_F(ShardOffer, answers_one_h264_payload_type_per_section_with_feedback_and_phone_msid) {
  ViewerPeer viewer(ViewerOptions{.video_sections = 3,
                                  .channels = {"zelt-shard-control-v1", "zelt-shard-file-v1"}});
  auto accepted = accept(viewer.make_offer(), {"phone-a", "phone-b", "phone-c"});
  ASSERT_TRUE(accepted) << accepted.error().display();
  auto answer = read_session_description(accepted->answer_sdp);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->type, SdpType::Answer);
  EXPECT_TRUE(accepted->answer_sdp.starts_with(R"({"type":"answer","sdp":")"));

  auto sections = media_sections(answer->sdp);
  // Three video sections and one for data: both channels share a single section, which comes last.
  ASSERT_EQ(sections.size(), 4U);
  const char* phones[] = {"phone-a", "phone-b", "phone-c"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& video = sections[i];
    // VP8 comes first in the offer; the first registered H.264 form is chosen.
    EXPECT_EQ(video[0], "m=video 9 UDP/TLS/RTP/SAVPF 102") << i;
    // One rtpmap line means that the other offered codecs are gone from the answer, not merely
    // ranked lower.
    EXPECT_EQ(count_prefix(video, "a=rtpmap:"), 1U);
    EXPECT_TRUE(has_line(video, "a=rtpmap:102 H264/90000"));
    EXPECT_TRUE(has_line(video, "a=rtcp-fb:102 nack"));
    EXPECT_TRUE(has_line(video, "a=rtcp-fb:102 nack pli"));
    EXPECT_TRUE(has_line(video, "a=rtcp-fb:102 transport-cc"));
    EXPECT_TRUE(has_line(video, "a=extmap:3 "
                                "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-"
                                "extensions-01"));
    // The phone id stands twice, as stream id and as track id; the viewer uses it to tell which
    // phone a track shows.
    EXPECT_TRUE(has_line(video, std::string("a=msid:") + phones[i] + " " + phones[i]));
    EXPECT_TRUE(has_line(video, "a=sendonly"));
  }
  EXPECT_TRUE(has_line(sections[3], "a=max-message-size:262144"));
  // Non-trickle: the candidates are in the answer.
  EXPECT_GT(count_prefix(sections[0], "a=candidate:"), 0U);
  // The blanks on both sides match the address as a whole field of a line.
  EXPECT_TRUE(answer->sdp.find(" 127.0.0.1 ") != std::string::npos);
}

TEST_F(ShardOffer, fails_the_answer_when_a_section_has_no_supported_h264) {
  ViewerOptions options;
  options.video_sections = 2;
  // Each section offers VP8 and an H.264 form with profile-level-id 4d001f, which the host does
  // not accept. An H.264 entry alone is therefore not enough; its parameters must match too.
  options.video_caps =
      "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000;"
      "application/x-rtp,media=video,encoding-name=H264,payload=100,clock-rate=90000,"
      "packetization-mode=(string)1,profile-level-id=(string)4d001f";
  ViewerPeer viewer(options);
  // Both sections are unusable, and the error names the first one, counted from 0.
  auto accepted = accept(viewer.make_offer(), {"phone-a"});
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error(),
            TransportError::negotiation(
                "create_answer: no supported H.264 payload type in the offer's video m-line 0"));
}

TEST_F(ShardOffer, carries_the_stack_text_when_it_refuses_the_description) {
  ViewerPeer viewer(ViewerOptions{});
  auto offer = read_session_description(viewer.make_offer());
  ASSERT_TRUE(offer);
  // Both texts are well-formed JSON with a known type, so they pass the parser and fail only when
  // applied: the first is an offer's SDP labelled as an answer, the second lacks ICE credentials.
  for (const std::string& description :
       {write_session_description({SdpType::Answer, offer->sdp}),
        write_session_description({SdpType::Offer, kSdpWithoutIce})}) {
    auto accepted = accept(description, {"phone-a"});
    ASSERT_FALSE(accepted) << description;
    EXPECT_EQ(accepted.error().kind, TransportError::Kind::Negotiation);
    EXPECT_TRUE(accepted.error().text.starts_with("set_remote_description: "))
        << accepted.error().text;
    // The words after the prefix come from the stack and may differ between its versions, so only
    // their presence is checked.
    EXPECT_GT(accepted.error().text.size(), std::string("set_remote_description: ").size());
  }
}

TEST_F(ShardOffer, refuses_an_ice_server_url_it_cannot_use_without_showing_credentials) {
  auto accepted =
      accept(R"({"type":"offer","sdp":"v=0"})", {"phone-a"},
             {IceServer{{"http://relay.invalid:3478"}, "operator", "s3cret-credential"}});
  ASSERT_FALSE(accepted);
  // Comparing the whole error also proves what is absent: the URL is shown, but neither the user
  // name nor the credential passed with it.
  EXPECT_EQ(accepted.error(),
            TransportError::negotiation(
                "new_peer_connection: unknown ICE server URL scheme: http://relay.invalid:3478"));
}

TEST_F(ShardOffer, answers_at_the_gathering_limit_when_the_relay_never_replies) {
  // A socket that takes the TURN and STUN requests and never answers them.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. The socket has to stay bound: requests to a closed
  // port could be rejected at once, and gathering might then end before the limit. Nothing reads
  // from it and `io` is never run.
  boost::asio::ip::udp::socket silent(
      io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const auto port = std::to_string(silent.local_endpoint().port());
  ViewerPeer viewer(ViewerOptions{.video_sections = 1, .channels = {"zelt-shard-control-v1"}});
  auto offer = viewer.make_offer();
  // The user name and password contain :, @, % and /, which have a meaning of their own inside a
  // URI; the offer must be answered with them as well.
  const std::vector<IceServer> servers = {
      IceServer{{"stun:127.0.0.1:" + port}, "", ""},
      IceServer{{"turn:127.0.0.1:" + port + "?transport=udp"}, "user:name@x", "pa%ss/w:rd@"}};
  // Shorter than kTestGathering, so the elapsed time shows that the argument was used.
  const auto limit = 600ms;
  const auto start = std::chrono::steady_clock::now();
  auto accepted = accept(offer, {"phone-a"}, servers, limit);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(accepted) << accepted.error().display();
  // The gathering limit, not the default one, ended the wait: the answer went out without the
  // relay, which never replied.
  EXPECT_GE(elapsed, limit);
  EXPECT_LT(elapsed, kIceGatheringLimit);
  auto sdp = sdp_of(accepted->answer_sdp);
  EXPECT_NE(sdp.find(" 127.0.0.1 "), std::string::npos);
  EXPECT_EQ(sdp.find("typ relay"), std::string::npos);
  // The answer without the relay still connects over loopback.
  ASSERT_TRUE(viewer.apply_answer(accepted->answer_sdp)) << viewer.error();
  auto connected = run(wait_for_shard_connected(*accepted->peer, kavro::testing::kHang));
  EXPECT_TRUE(connected) << connected.error().display();
}

} // namespace
} // namespace kavro::webrtc
