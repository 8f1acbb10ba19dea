/*
 * Decodes a server-sent event stream that arrives in arbitrary chunks and gathers the answer text
 * from it. Bytes collect in a buffer where start_ marks the first unconsumed byte and scan_ the
 * place to resume the delimiter search. Each complete event is parsed to JSON, and
 * extract_stream_delta picks the text out according to the protocol. StreamedText ties these
 * together: feed for each chunk, then finish once at the end.
 */
#include "ai/transport/detail/sse.hpp"

#include "ai/transport/detail/text_protocol.hpp"
#include "core/json/reader.hpp"
#include "core/text/utf8.hpp"

namespace kavro::ai {
namespace {

constexpr std::string_view kDataField = "data:";
constexpr std::string_view kDone = "[DONE]";

// The JSON value of one event's data lines, or none when it has no data or is the end marker.
Result<std::optional<json::Value>> parse_event(std::string_view event) {
  // Checked per event rather than per chunk, because a chunk boundary may fall inside a multi-byte
  // character.
  if (!text::is_valid_utf8(event))
    return ai_fail(kSseBadEncoding);
  std::string data;
  // Not the same as data being empty: an empty first data line still counts, so "data:" followed
  // by "data:x" gives a line break and then "x".
  bool first = true;
  std::size_t position = 0;
  while (position <= event.size()) {
    const std::size_t end = std::min(event.find('\n', position), event.size());
    std::string_view line = event.substr(position, end - position);
    // With CRLF delimiters the event's last line has already lost its CR in feed, so only lines
    // that end in an LF here need this.
    if (end < event.size() && line.ends_with('\r'))
      line.remove_suffix(1);
    // Lines of other fields, such as "event:" or "id:", are skipped.
    if (line.starts_with(kDataField)) {
      if (!first)
        data += '\n';
      data += text::trim_start(line.substr(kDataField.size()));
      first = false;
    }
    if (end == event.size())
      break;
    position = end + 1;
  }
  if (data.empty() || data == kDone)
    return std::optional<json::Value>();
  auto value = json::parse(data);
  if (!value)
    return ai_fail(kSseBadJson);
  return std::optional<json::Value>(std::move(*value));
}

std::string string_or_empty(const json::Value* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// Accepts null so that a failed member lookup can be passed straight in.
const json::Value* first_element_member(const json::Value* array, std::string_view name) {
  if (array == nullptr || !array->is_array() || array->empty())
    return nullptr;
  return json::find_member((*array)[0], name);
}

} // namespace

Result<std::vector<json::Value>> SseDecoder::feed(std::string_view chunk) {
  total_ += chunk.size();
  // Both limits are tested before the chunk is appended, so an oversized one never enters the
  // buffer.
  if (total_ > kMaxSseTotalBytes || pending_size() + chunk.size() > kMaxSsePendingBytes)
    return ai_fail(kSseTooLarge);
  // Consumed bytes are dropped only once they fill about half the buffer, which keeps the cost of
  // moving the rest in proportion. With start_ 600, scan_ 700 and 1000 bytes, 400 bytes move and
  // scan_ becomes 100.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  buffer_ += chunk;

  std::vector<json::Value> events;
  while (true) {
    std::size_t event_end = std::string::npos;
    std::size_t consumed_end = 0;
    std::size_t lf = buffer_.find('\n', std::max(scan_, start_));
    for (; lf != std::string::npos; lf = buffer_.find('\n', lf + 1)) {
      // An LF at the very end may be the first half of a delimiter, so the decision waits for the
      // next chunk.
      if (lf + 1 >= buffer_.size())
        break;
      // Matches CR LF CR LF from its first LF: in "a\r\n\r\n" lf is 2, the event ends at 1 and 5
      // bytes are consumed. The bound on start_ keeps the look back inside the current event.
      if (lf > start_ && buffer_[lf - 1] == '\r' && buffer_[lf + 1] == '\r') {
        if (lf + 2 >= buffer_.size())
          break;
        if (buffer_[lf + 2] == '\n') {
          event_end = lf - 1;
          consumed_end = lf + 3;
          break;
        }
      }
      // For "a\n\n" lf is 1, so the event ends at 1 and 3 bytes are consumed.
      if (buffer_[lf + 1] == '\n') {
        event_end = lf;
        consumed_end = lf + 2;
        break;
      }
    }
    if (event_end == std::string::npos) {
      // Resume at the LF whose delimiter could not yet be decided, or past everything.
      scan_ = lf == std::string::npos ? buffer_.size() : lf;
      return events;
    }
    const std::string_view event = std::string_view(buffer_).substr(start_, event_end - start_);
    auto parsed = parse_event(event);
    // Both marks advance before the parse result is examined, so a failed event is not read again.
    start_ = consumed_end;
    scan_ = consumed_end;
    if (!parsed)
      return std::unexpected(std::move(parsed.error()));
    if (*parsed) {
      events.push_back(std::move(**parsed));
      // The limit itself is allowed; one event more fails the call, and the events gathered in it
      // are not returned.
      if (events.size() > kMaxSseEventsPerChunk)
        return fail(kSseTooManyEvents);
    }
  }
}

Status SseDecoder::finish() const {
  // Whatever follows the last delimiter must be white space. A leftover "data: {}\n" without its
  // blank line counts as a cut-off stream.
  for (std::size_t i = start_; i < buffer_.size(); ++i) {
    const char c = buffer_[i];
    if (c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' ')
      return ai_fail(kSseTruncated);
  }
  return {};
}

Result<std::vector<json::Value>> feed_sse_chunk(SseDecoder& decoder, std::string_view chunk) {
  return decoder.feed(chunk);
}

Status finish_sse_stream(const SseDecoder& decoder) {
  return decoder.finish();
}

Result<std::string> extract_stream_delta(std::string_view protocol, const json::Value& event) {
  const json::Value* type = json::find_member(event, "type");
  // Tested ahead of the protocol, so the branches below see only events not marked as errors.
  if (json::find_member(event, "error") != nullptr ||
      (type != nullptr && type->is_string() && type->get_ref<const std::string&>() == "error")) {
    return ai_fail(kSseUpstreamError);
  }
  if (protocol == "GEMINI_GENERATE_CONTENT" || protocol == "GENERIC_GEMINI_COMPATIBLE" ||
      protocol == "GEMINI_STREAM_GENERATE_CONTENT" || protocol == "gemini") {
    // A missing level on the way to candidates[0].content.parts gives empty text, not an error, so
    // events without text pass through.
    const json::Value* content =
        first_element_member(json::find_member(event, "candidates"), "content");
    const json::Value* parts = content == nullptr ? nullptr : json::find_member(*content, "parts");
    return parts != nullptr && parts->is_array() ? collect_part_texts(*parts) : std::string();
  }
  if (protocol == "ANTHROPIC_MESSAGES" || protocol == "GENERIC_ANTHROPIC_COMPATIBLE" ||
      protocol == "anthropic") {
    const json::Value* delta = json::find_member(event, "delta");
    return string_or_empty(delta == nullptr ? nullptr : json::find_member(*delta, "text"));
  }
  if (protocol == "OPENAI_RESPONSES") {
    if (type != nullptr && type->is_string() &&
        type->get_ref<const std::string&>() == "response.output_text.delta") {
      return string_or_empty(json::find_member(event, "delta"));
    }
    return std::string();
  }
  // Every protocol name not matched above is read as choices[0].delta.content; a delta without
  // content adds nothing.
  const json::Value* delta = first_element_member(json::find_member(event, "choices"), "delta");
  return string_or_empty(delta == nullptr ? nullptr : json::find_member(*delta, "content"));
}

Status StreamedText::feed(std::string_view chunk) {
  auto events = decoder_.feed(chunk);
  if (!events)
    return std::unexpected(std::move(events.error()));
  for (const json::Value& event : *events) {
    auto delta = extract_stream_delta(protocol_, event);
    if (!delta)
      return std::unexpected(std::move(delta.error()));
    // Deltas are appended in stream order, and those before a failing event stay in answer_.
    answer_ += *delta;
  }
  return {};
}

Result<std::string> StreamedText::finish() {
  if (auto finished = decoder_.finish(); !finished)
    return std::unexpected(std::move(finished.error()));
  // A properly ended stream that gave only white space is still an error. On success the answer is
  // moved out, so this is meant as the last call.
  if (text::is_blank(answer_))
    return ai_fail(kSseNoText);
  return std::move(answer_);
}

} // namespace kavro::ai
