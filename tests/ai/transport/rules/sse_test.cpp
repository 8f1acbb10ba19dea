/*
 * Pins how a server-sent event body becomes JSON events, and how such an event becomes reply text.
 * decode() drives one SseDecoder in the order it needs: feed the chunks as they arrive, collect
 * what each call returns, then call finish() to learn whether the body ended cleanly. The decoder
 * tests move the cuts between chunks, which must not change the events, and push each size limit
 * to its edge. The last test hands parsed events to extract_stream_delta, which finds the text by
 * protocol.
 */
#include "ai/transport/detail/sse.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

#include <gtest/gtest.h>

namespace kavro::ai {
namespace {

// The events of a whole body fed in the given pieces, or the first error.
std::string decode(const std::vector<std::string>& chunks) {
  SseDecoder decoder;
  std::string out;
  for (const std::string& chunk : chunks) {
    const auto events = decoder.feed(chunk);
    // An error replaces the output gathered so far, so a case that expects an error says nothing
    // about the events before it.
    if (!events)
      return events.error().message;
    for (const json::Value& event : *events)
      out += json::write_compact(event) + ";";
  }
  const auto finished = decoder.finish();
  return finished ? out : finished.error().message;
}

// Mixes CRLF and LF endings, even inside one event. The event with key b spans two data lines that
// parse only once joined, and holds a three-byte character that some cuts divide. The comment,
// both [DONE] markers and the ping without data yield nothing, which leaves four events.
const std::string kFixture = "event: message\r\n"
                             "id: 1\n"
                             "data: {\"a\":1}\n"
                             "\n"
                             ": comment\n"
                             "data:[DONE]\n\n"
                             "data:   [DONE]\r\n\r\n"
                             "event: ping\nid: 2\n\n"
                             "data: {\"b\":\n"
                             "data: \"\xE4\xBD\xA0\"}\r\n"
                             "\r\n"
                             "data:{\"c\":3}\r\n\r\n"
                             "data: {\"d\":4}\n\n"
                             "\r\n\n";
const std::string kFixtureEvents = "{\"a\":1};{\"b\":\"\xE4\xBD\xA0\"};{\"c\":3};{\"d\":4};";

TEST(SseDecoder, every_two_way_split_of_a_mixed_fixture_gives_the_same_events) {
  ASSERT_EQ(decode({kFixture}), kFixtureEvents);
  // The cut runs up to size() inclusive, so an empty first chunk and an empty last chunk are tried
  // as well.
  for (std::size_t cut = 0; cut <= kFixture.size(); ++cut)
    EXPECT_EQ(decode({kFixture.substr(0, cut), kFixture.substr(cut)}), kFixtureEvents) << cut;
  std::vector<std::string> bytes;
  for (char c : kFixture)
    bytes.emplace_back(1, c);
  EXPECT_EQ(decode(bytes), kFixtureEvents);
}

TEST(SseDecoder, cuts_at_the_earlier_delimiter_when_crlf_and_lf_events_meet) {
  EXPECT_EQ(decode({"data: {\"a\":1}\r\n\r\ndata: {\"b\":2}\n\n"}), "{\"a\":1};{\"b\":2};");
  // The cut falls inside the closing CRLF pair: a chunk that ends in a lone CR has to wait for the
  // LF that opens the next one.
  EXPECT_EQ(decode({"data: {\"a\":1}\r\n\r", "\ndata: {\"b\":2}\r\n\r\n"}), "{\"a\":1};{\"b\":2};");
}

TEST(SseDecoder, refuses_bad_events_and_truncation) {
  struct Case {
    std::vector<std::string> chunks;
    std::string expected;
  };
  // One line end does not close an event, so the first two are truncated, while leftover
  // whitespace after a closed event is accepted. Field names match exactly: a capital D or a
  // leading space makes the line no data line, and the event vanishes without an error.
  const Case cases[] = {
      {{"data: {\"a\":1}\n"}, kSseTruncated.text()},
      {{"data: {\"a\":1}"}, kSseTruncated.text()},
      {{"data: {\"a\":1}\n\n \r\n\t\n"}, "{\"a\":1};"},
      {{"data: {\"a\":\n\n"}, kSseBadJson.text()},
      {{"data: nope\n\n"}, kSseBadJson.text()},
      {{"data: \"\xFF\"\n\n"}, kSseBadEncoding.text()},
      {{"Data: {\"a\":1}\n\n data: {\"b\":1}\n\n"}, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(decode(c.chunks), c.expected) << c.chunks[0];
}

TEST(SseDecoder, limits_total_pending_bytes_and_events_per_chunk) {
  // Exactly 2 MiB passes; the next byte fails even though it completes an event.
  const std::string event = "data: {\"a\":1}\n\n";
  std::string whole;
  // An event is 15 bytes, so with the limit at 2097152 the loop stops after 139810 events, or
  // 2097150 bytes. One space of padding and the final LF then make the body exactly as long as the
  // limit.
  while (whole.size() + event.size() <= kMaxSseTotalBytes - 1)
    whole += event;
  SseDecoder decoder;
  std::string padding(kMaxSseTotalBytes - 1 - whole.size(), ' ');
  std::size_t offset = 0;
  const std::string body = whole + padding + "\n";
  ASSERT_EQ(body.size(), kMaxSseTotalBytes);
  while (offset < body.size()) {
    const std::string_view piece = std::string_view(body).substr(offset, 1000);
    ASSERT_TRUE(decoder.feed(piece)) << offset;
    offset += piece.size();
  }
  EXPECT_EQ(decoder.feed("\n").error().message, kSseTooLarge.text());

  // With no blank line nothing can be released, so every byte stays pending; this limit reports
  // the same error as the total one.
  SseDecoder pending;
  EXPECT_TRUE(pending.feed(std::string(kMaxSsePendingBytes, 'x')));
  EXPECT_EQ(pending.feed("x").error().message, kSseTooLarge.text());

  std::string many;
  for (std::size_t i = 0; i < kMaxSseEventsPerChunk + 1; ++i)
    many += "data: {}\n\n";
  SseDecoder one_chunk;
  EXPECT_EQ(one_chunk.feed(many).error().message, kSseTooManyEvents);
  SseDecoder two_chunks;
  // The same events pass in two feeds, because the cap counts the events of one call and not those
  // of the decoder's whole life.
  const std::size_t half = many.size() / 2;
  const auto first = two_chunks.feed(many.substr(0, half));
  const auto second = two_chunks.feed(many.substr(half));
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->size() + second->size(), kMaxSseEventsPerChunk + 1);
}

TEST(SseDecoder, one_event_of_half_a_mebibyte_in_single_bytes_completes) {
  std::string body = "data: \"" + std::string(524288 - 20, 'x') + "\"\n\n";
  ASSERT_LE(body.size(), kMaxSsePendingBytes);
  SseDecoder decoder;
  std::size_t events = 0;
  // A decoder that searched all its pending text again for each new byte would visit about 137
  // billion bytes here, so the search has to resume near where it stopped.
  for (char c : body) {
    const auto result = decoder.feed(std::string_view(&c, 1));
    ASSERT_TRUE(result);
    events += result->size();
  }
  EXPECT_EQ(events, 1u);
  EXPECT_TRUE(decoder.finish());
}

TEST(SseDelta, takes_each_protocols_delta_and_hides_error_events) {
  struct Case {
    std::string protocol;
    std::string event;
    std::string expected;
  };
  const std::string hidden = kSseUpstreamError.text();
  // Text of the wrong shape, such as parts as an object or content as a number, gives an empty
  // delta and no error. An unknown protocol is read as the chat shape. The mere presence of an
  // error key counts as an error, even when it is null, and the upstream message is replaced by a
  // fixed text.
  const Case cases[] = {
      {"GEMINI_GENERATE_CONTENT",
       R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":"b"}]}}]})", "ab"},
      {"gemini", R"({"candidates":[{"content":{"parts":{}}}]})", ""},
      {"anthropic", R"({"type":"content_block_delta","delta":{"text":"t"}})", "t"},
      {"ANTHROPIC_MESSAGES", R"({"type":"message_start"})", ""},
      {"OPENAI_RESPONSES", R"({"type":"response.output_text.delta","delta":"d"})", "d"},
      {"OPENAI_RESPONSES", R"({"type":"response.created","delta":"x"})", ""},
      {"ark", R"({"choices":[{"delta":{"content":"c"}}]})", "c"},
      {"SOMETHING_ELSE", R"({"choices":[{"delta":{"content":"c"}}]})", "c"},
      {"OLLAMA_NATIVE", R"({"choices":[{"delta":{"content":5}}]})", ""},
      {"ark", R"({"error":null})", hidden},
      {"ark", R"({"type":"error","message":"secret"})", hidden},
  };
  for (const Case& c : cases) {
    const auto delta = extract_stream_delta(c.protocol, *json::parse(c.event));
    EXPECT_EQ(delta ? *delta : delta.error().message, c.expected) << c.protocol << " " << c.event;
  }
}

} // namespace
} // namespace kavro::ai
