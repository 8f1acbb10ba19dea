// The cloud's messages are internally tagged: "type" may stand anywhere among an object's
// members, so the other members are held as values until the tag is known, then read as the
// variant's record. Refusals inside that record carry no position, as the cloud's own reader
// reports them; refusals of the document's shape carry one.

#include "host/signaling/detail/host_signal.hpp"

#include "core/json/messages.hpp"
#include "core/json/text_reader.hpp"
#include "core/json/writer.hpp"

#include <array>
#include <utility>

namespace kavro::host {
namespace {

using json::ReadStatus;
using json::refuse;
using json::TextReader;
using json::Value;
namespace messages = json::messages;

constexpr std::string_view kExpecting = "internally tagged enum HostSignal";
constexpr std::string_view kTag = "type";
constexpr std::string_view kVariantIdentifier = "variant identifier";

// The kind names in the order of HostSignal::Kind; any other name is Unsupported.
constexpr std::array<std::string_view, 5> kKindNames = {"offer", "ice", "end", "control",
                                                        "shard_offer"};

// The index is the case number in `read_kind`; an unknown name gives 5, which falls to its
// default.
std::size_t kind_index(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name)
      return i;
  }
  return kKindNames.size();
}

// What a scan leaves behind: `kind` is empty until the tag has been read, and `held` has the
// document's members or elements without the tag.
struct Scanned {
  std::optional<std::size_t> kind;
  Value held;
};

// A tag that is not a string is refused, but an unknown name is not: it becomes the Unsupported
// index.
ReadStatus read_tag(TextReader& reader, Scanned& out) {
  auto name = reader.expect_string(kVariantIdentifier);
  if (!name)
    return refuse(std::move(name.error()));
  out.kind = kind_index(*name);
  return {};
}

ReadStatus scan_object(TextReader& reader, Scanned& out) {
  out.held = Value::object();
  // Members are appended to the underlying container rather than set by key, so a repeated name
  // stays as a second entry for the record reader to judge instead of replacing the first.
  auto& members = static_cast<Value::object_t::Container&>(out.held.get_ref<Value::object_t&>());
  bool first = true;
  while (true) {
    auto key = reader.next_key(first);
    if (!key)
      return refuse(std::move(key.error()));
    if (!*key)
      break;
    // The tag is kept out of `held`. A second one is refused as soon as its key is seen, before
    // its value is read.
    if (**key == kTag) {
      if (out.kind)
        return refuse(messages::duplicate_field(kTag));
      if (auto colon = reader.read_colon(); !colon)
        return colon;
      if (auto tag = read_tag(reader, out); !tag)
        return tag;
      continue;
    }
    std::string name(**key);
    if (auto colon = reader.read_colon(); !colon)
      return colon;
    auto value = reader.read_value(json::DuplicateKeys::keep_all);
    if (!value)
      return refuse(std::move(value.error()));
    members.emplace_back(std::move(name), std::move(*value));
  }
  // Can be decided only once the object has closed, since the tag may be its last member.
  if (!out.kind)
    return refuse(messages::missing_field(kTag));
  return {};
}

// In the array form the position replaces the names: the first element must be the tag and the
// rest are the fields in record order. ["end", "x"] gives the End index and holds ["x"].
ReadStatus scan_array(TextReader& reader, Scanned& out) {
  out.held = Value::array();
  auto& elements = out.held.get_ref<Value::array_t&>();
  bool first = true;
  auto more = reader.next_element(first);
  if (!more)
    return refuse(std::move(more.error()));
  // An empty array has no element for the tag, so it gets the same refusal as an object without
  // one.
  if (!*more)
    return refuse(messages::missing_field(kTag));
  if (auto tag = read_tag(reader, out); !tag)
    return tag;
  while (true) {
    more = reader.next_element(first);
    if (!more)
      return refuse(std::move(more.error()));
    if (!*more)
      return {};
    auto value = reader.read_value(json::DuplicateKeys::keep_all);
    if (!value)
      return refuse(std::move(value.error()));
    elements.push_back(std::move(*value));
  }
}

template <class Variant> Result<HostSignal> read_variant(const Value& held) {
  auto read = json::read_record<Variant>(held, json::ValueSource::held);
  if (!read)
    return fail(std::move(read.error()));
  return HostSignal{std::move(*read)};
}

// The case numbers follow the order of `kKindNames`; a kind added or moved there needs the same
// change here, or a message would be read as another's record.
Result<HostSignal> read_kind(std::size_t kind, const Value& held) {
  switch (kind) {
  case 0:
    return read_variant<signal::Offer>(held);
  case 1:
    return read_variant<signal::Ice>(held);
  case 2:
    return read_variant<signal::End>(held);
  case 3:
    return read_variant<signal::Control>(held);
  case 4:
    return read_variant<signal::ShardOffer>(held);
  default:
    return read_variant<signal::Unsupported>(held);
  }
}

// The tag comes from the message's static `type`, not from its record. That lets Answer and
// ShardAnswer share the inherited members and differ only in the tag.
template <class Message> void write_message(json::Writer& writer, const Message& message) {
  writer.begin_object();
  writer.key(kTag);
  writer.string(Message::type);
  json::write_record_members(writer, message);
  writer.end_object();
}

} // namespace

Result<HostSignal> read_host_signal(std::string_view text) {
  TextReader reader(text);
  Scanned scanned;
  auto next = reader.peek();
  // Text with no value to look at, such as an empty frame, is reported as an end of input while
  // parsing a value.
  if (!next)
    return fail(reader.error_at_peek(json::syntax::eof_while_parsing_value).to_error());
  ReadStatus scan;
  if (*next == '{') {
    scan = reader.within('{', [&] { return scan_object(reader, scanned); });
  } else if (*next == '[') {
    scan = reader.within('[', [&] { return scan_array(reader, scanned); });
  } else {
    scan = refuse(reader.invalid_type(kExpecting));
  }
  if (!scan)
    return fail(scan.error().to_error());
  // Both scans succeed only after storing a kind, and the other branch always refuses, so `kind`
  // has a value once the check above has passed.
  auto signal = read_kind(*scanned.kind, scanned.held);
  if (!signal)
    return signal;
  // Checked after the record is read, so when a frame has both a bad record and trailing text, the
  // record's failure is the one returned.
  if (auto end = reader.finish(); !end)
    return fail(end.error().to_error());
  return signal;
}

// The writer is built over `out`, which holds the finished text once the visit has written the
// active message.
std::string write_outbound_signal(const OutboundHostSignal& signal) {
  std::string out;
  json::Writer writer(out);
  std::visit([&](const auto& message) { write_message(writer, message); }, signal);
  return out;
}

} // namespace kavro::host
