// The reader of the control event. It follows the peers' reading conventions exactly, since they
// compare its refusal texts: an adjacently tagged object whose "type" and "payload" may come in
// either order (a payload that comes first is held as a value until its kind is known), a
// two-element sequence form, and for each kind a payload read as "any value" that only its own
// shape satisfies.

#include "adb/input_event.hpp"

#include "core/json/messages.hpp"

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

namespace kavro::adb {
namespace {

using json::ReadResult;
using json::ReadStatus;
using json::refuse;
using json::TextReader;
using json::Value;
using json::ValueSource;
namespace messages = json::messages;

constexpr std::string_view kExpecting = "adjacently tagged enum InputEvent";
constexpr std::string_view kTag = "type";
constexpr std::string_view kContent = "payload";
constexpr std::string_view kVariantIdentifier = "variant identifier";
// The 11 is plain text and not derived from the tables, so adding or removing a kind means
// changing it by hand.
constexpr std::string_view kVariantIndex = "variant index 0 <= i < 11";
// Indexed by the kind's position in `InputEvent::Kind`. This spelling appears in refusals for
// kinds without members; the names accepted as input are in `kInputEventKindNames`, which must
// keep the same order.
constexpr std::array<std::string_view, 11> kVariantNames = {
    "Tap",       "LongPress",  "Swipe",          "Text",          "Key", "Rotate",
    "Clipboard", "Screenshot", "StartRecording", "StopRecording", "Wake"};

// What `next_relevant` or its counterpart for values stopped at; `none` means that the object has
// no further member of interest.
enum class Relevant { tag, content, none };

// Index 10 gives "unit variant InputEvent::Wake".
std::string unit_expecting(std::size_t kind) {
  return "unit variant InputEvent::" + std::string(kVariantNames[kind]);
}

// Calls `visit(std::type_identity<K>{})` for the payload type K of the kind at `index`.
template <class Visit> ReadStatus with_kind(std::size_t index, Visit&& visit) {
  // An index beyond the last alternative would leave this default value, which the readers here
  // use for success, without calling `visit`. Callers therefore pass an index already resolved
  // from the kind names.
  ReadStatus status;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    // Only the visit's side effect counts: the fold stops at the kind it matched.
    (void)((I == index
                ? (status =
                       visit(std::type_identity<std::variant_alternative_t<I, InputEvent::Kind>>{}),
                   true)
                : false) ||
           ...);
  }
  (std::make_index_sequence<std::variant_size_v<InputEvent::Kind>>{});
  return status;
}

// A value that the kind's payload does not take, refused the way a reader asked for any value
// refuses it: a container is entered and its end looked for before the refusal is placed; a
// scalar is refused after it.
ReadStatus refuse_other_value(TextReader& reader, char next, std::string_view expecting) {
  if (next == '[' || next == '{') {
    const std::string message = messages::invalid_type(
        next == '[' ? messages::found_sequence : messages::found_map, expecting);
    return reader.within(next, [&]() -> ReadStatus { return refuse(message); });
  }
  return refuse(reader.invalid_type(expecting));
}

// The kind alone decides which shape is accepted: a record must start with `{`, and a kind without
// members takes null. `out.kind` is assigned after the whole payload has been read, so a refusal
// leaves it as it was.
ReadStatus read_payload_text(TextReader& reader, std::size_t kind, InputEvent& out) {
  return with_kind(kind, [&](auto type) -> ReadStatus {
    using Payload = typename decltype(type)::type;
    // A peek without a character means that the text ended where the payload should start, which
    // has its own refusal instead of a type error.
    auto next = reader.peek();
    if (!next)
      return refuse(reader.error_at_peek(json::syntax::eof_while_parsing_value));
    if constexpr (json::Record<Payload>) {
      if (*next != '{')
        return refuse_other_value(reader, *next, Payload::json_record.expecting);
      Payload payload{};
      if (auto read = json::read_record(reader, payload); !read)
        return read;
      out.kind = std::move(payload);
    } else {
      // In JSON no value but null starts with 'n', so one character picks the branch, and
      // `read_null` then reads the word itself.
      if (*next != 'n')
        return refuse_other_value(reader, *next, unit_expecting(kind));
      if (auto read = reader.read_null(); !read)
        return read;
      out.kind = Payload{};
    }
    return {};
  });
}

// The counterpart of `read_payload_text` for a value already in memory. A record kind passes the
// value to the record reader without checking its type first, and `source` goes along because
// reading conventions differ by origin.
ReadStatus read_payload_value(const Value& value, std::size_t kind, ValueSource source,
                              InputEvent& out) {
  return with_kind(kind, [&](auto type) -> ReadStatus {
    using Payload = typename decltype(type)::type;
    if constexpr (json::Record<Payload>) {
      Payload payload{};
      if (auto read = json::read_record(value, payload, source); !read)
        return read;
      out.kind = std::move(payload);
    } else {
      if (!value.is_null()) {
        return refuse(messages::invalid_type(messages::found_value(value), unit_expecting(kind)));
      }
      out.kind = Payload{};
    }
    return {};
  });
}

// "type" without "payload": only the kinds without members may leave it out.
ReadStatus without_payload(std::size_t kind, InputEvent& out) {
  // For a kind without members, leaving the payload out has the same result as giving null: both
  // store a default `Payload{}`.
  return with_kind(kind, [&](auto type) -> ReadStatus {
    using Payload = typename decltype(type)::type;
    if constexpr (json::Record<Payload>) {
      return refuse(messages::missing_field(kContent));
    } else {
      out.kind = Payload{};
      return {};
    }
  });
}

// A payload that came before its kind, held as the peers hold buffered content: what a parsed
// value gave keeps the parsed value's (byte) order of members.
Value held_payload(const Value& payload, ValueSource source) {
  // A value that is no object, or that does not come from a parsed value, needs no reordering and
  // is copied as it stands.
  if (source != ValueSource::parsed || !payload.is_object())
    return payload;
  Value held = Value::object();
  for (const json::Member* member : json::members_in_order(payload, source)) {
    held[member->first] = member->second;
  }
  return held;
}

// Used once a tag and a payload have both been read, so a further relevant member must repeat one
// of them. `none` is the good end of the object.
ReadStatus refuse_duplicate(Relevant relevant) {
  if (relevant == Relevant::tag)
    return refuse(messages::duplicate_field(kTag));
  if (relevant == Relevant::content)
    return refuse(messages::duplicate_field(kContent));
  return {};
}

// --- Read from text --------------------------------------------------------------------------

// The next member named "type" or "payload", passing over every other member with its value.
ReadResult<Relevant> next_relevant(TextReader& reader, bool& first) {
  // `first` belongs to the object and not to this call, so the caller must pass the same variable
  // until the object ends. On a match the key has been read but its colon has not: the caller
  // reads that next.
  while (true) {
    auto key = reader.next_key(first);
    if (!key)
      return refuse(std::move(key.error()));
    if (!*key)
      return Relevant::none;
    if (**key == kTag)
      return Relevant::tag;
    if (**key == kContent)
      return Relevant::content;
    if (auto colon = reader.read_colon(); !colon)
      return refuse(std::move(colon.error()));
    // An unknown member is tolerated, but its value must still be read over to reach the next key,
    // so an error inside it ends the reading.
    if (auto skipped = reader.skip_value(); !skipped)
      return refuse(std::move(skipped.error()));
  }
}

// Begins at the colon, exactly where `next_relevant` stops after finding the tag.
ReadResult<std::size_t> read_kind(TextReader& reader) {
  if (auto colon = reader.read_colon(); !colon)
    return refuse(std::move(colon.error()));
  return json::read_unit_variant(reader, kInputEventKindNames);
}

// Goes through the object once with up to three calls of `next_relevant`: the first finds which
// member leads, the second must find its partner, and the third must find neither again.
ReadStatus read_object_text(TextReader& reader, InputEvent& out) {
  bool first = true;
  auto relevant = next_relevant(reader, first);
  if (!relevant)
    return refuse(std::move(relevant.error()));
  if (*relevant == Relevant::none)
    return refuse(messages::missing_field(kTag));

  // With the kind known first, the payload is read straight from the text into its own type, and
  // no value is held in between.
  if (*relevant == Relevant::tag) {
    auto kind = read_kind(reader);
    if (!kind)
      return refuse(std::move(kind.error()));
    auto second = next_relevant(reader, first);
    if (!second)
      return refuse(std::move(second.error()));
    if (*second == Relevant::tag)
      return refuse(messages::duplicate_field(kTag));
    // The object has already ended here, so returning at once skips no later member.
    if (*second == Relevant::none)
      return without_payload(*kind, out);
    if (auto colon = reader.read_colon(); !colon)
      return colon;
    if (auto payload = read_payload_text(reader, *kind, out); !payload)
      return payload;
  } else {
    if (auto colon = reader.read_colon(); !colon)
      return colon;
    // Repeated members are kept in the held value, since the kind that decides how the payload is
    // read is not known yet.
    auto held = reader.read_value(json::DuplicateKeys::keep_all);
    if (!held)
      return refuse(std::move(held.error()));
    auto second = next_relevant(reader, first);
    if (!second)
      return refuse(std::move(second.error()));
    if (*second == Relevant::content)
      return refuse(messages::duplicate_field(kContent));
    if (*second == Relevant::none)
      return refuse(messages::missing_field(kTag));
    auto kind = read_kind(reader);
    if (!kind)
      return refuse(std::move(kind.error()));
    // The payload is now a value and no longer text, so it is read under the rules for held values
    // and `read_payload_value` takes the place of `read_payload_text`.
    if (auto payload = read_payload_value(*held, *kind, ValueSource::held, out); !payload) {
      return payload;
    }
  }
  auto rest = next_relevant(reader, first);
  if (!rest)
    return refuse(std::move(rest.error()));
  return refuse_duplicate(*rest);
}

// Reads the form `[kind, payload]`. It returns after the second element without asking for a
// third; the end of the array is left to the `within` call around it.
ReadStatus read_sequence_text(TextReader& reader, InputEvent& out) {
  bool first = true;
  auto more = reader.next_element(first);
  if (!more)
    return refuse(std::move(more.error()));
  if (!*more)
    return refuse(messages::invalid_length(0, kExpecting));
  // From text the kind must be a string. A numeric index is accepted in held values alone, by
  // `variant_identifier`.
  auto name = reader.expect_string(kVariantIdentifier);
  if (!name)
    return refuse(std::move(name.error()));
  auto kind = json::variant_index(*name, kInputEventKindNames);
  // The lookup sees the name and not the reader, so its refusal gets its position in the text
  // here.
  if (!kind)
    return refuse(reader.place(std::move(kind.error())));
  more = reader.next_element(first);
  if (!more)
    return refuse(std::move(more.error()));
  if (!*more)
    return refuse(messages::invalid_length(1, kExpecting));
  return read_payload_text(reader, *kind, out);
}

// The first character selects the form, and `within` surrounds the chosen reader, so neither
// form's reader handles its own brackets.
ReadStatus read_event_text(TextReader& reader, InputEvent& out) {
  auto next = reader.peek();
  if (!next)
    return refuse(reader.error_at_peek(json::syntax::eof_while_parsing_value));
  if (*next == '{')
    return reader.within('{', [&] { return read_object_text(reader, out); });
  if (*next == '[')
    return reader.within('[', [&] { return read_sequence_text(reader, out); });
  return refuse(reader.invalid_type(kExpecting));
}

// --- Read from a value -----------------------------------------------------------------------

ReadStatus read_object_value(const Value& value, ValueSource source, InputEvent& out) {
  // The source decides the order in which members are visited, so it can also decide whether tag
  // or payload counts as first, and with that which refusal a bad object gets.
  const auto members = json::members_in_order(value, source);
  std::size_t position = 0;
  // Each call resumes after the last member looked at, passing over unknown names. Once the
  // members run out it keeps answering `none` with a null pointer, so callers test the first half
  // of the pair before using the second.
  auto next = [&]() -> std::pair<Relevant, const Value*> {
    while (position < members.size()) {
      const json::Member* member = members[position++];
      if (member->first == kTag)
        return {Relevant::tag, &member->second};
      if (member->first == kContent)
        return {Relevant::content, &member->second};
    }
    return {Relevant::none, nullptr};
  };

  const auto [relevant, first_value] = next();
  if (relevant == Relevant::none)
    return refuse(messages::missing_field(kTag));
  if (relevant == Relevant::tag) {
    auto kind = json::read_unit_variant(*first_value, kInputEventKindNames, source);
    if (!kind)
      return refuse(std::move(kind.error()));
    const auto [second, payload] = next();
    if (second == Relevant::tag)
      return refuse(messages::duplicate_field(kTag));
    if (second == Relevant::none)
      return without_payload(*kind, out);
    if (auto read = read_payload_value(*payload, *kind, source, out); !read)
      return read;
  } else {
    const auto [second, tag] = next();
    if (second == Relevant::content)
      return refuse(messages::duplicate_field(kContent));
    if (second == Relevant::none)
      return refuse(messages::missing_field(kTag));
    // The kind is resolved before the payload is looked at, so an unknown kind is what gets
    // reported even when the payload is bad too.
    auto kind = json::read_unit_variant(*tag, kInputEventKindNames, source);
    if (!kind)
      return refuse(std::move(kind.error()));
    // Read as held, whatever `source` was, to match the text reader, which also has to hold a
    // payload that comes before its kind. With the tag first, the branch above passes `source` on
    // unchanged.
    const Value held = held_payload(*first_value, source);
    if (auto read = read_payload_value(held, *kind, ValueSource::held, out); !read)
      return read;
  }
  return refuse_duplicate(next().first);
}

// The first element of the sequence form; a held value may also give the kind's index.
ReadResult<std::size_t> variant_identifier(const Value& element, ValueSource source) {
  if (element.is_string()) {
    return json::variant_index(element.get_ref<const std::string&>(), kInputEventKindNames);
  }
  // For a held value, 4 selects Key and 11 is refused as out of range. From any other source the
  // same 4 is refused below as a wrong type.
  if (source == ValueSource::held && element.is_number_unsigned()) {
    const auto index = element.get<std::uint64_t>();
    if (index < kInputEventKindNames.size())
      return static_cast<std::size_t>(index);
    return refuse(messages::invalid_value(messages::found_value(element), kVariantIndex));
  }
  return refuse(messages::invalid_type(messages::found_value(element), kVariantIdentifier));
}

// The order of the checks decides which refusal is given: the kind is resolved before a lone
// element is refused for its length, so a single unknown name is reported as an unknown kind.
ReadStatus read_sequence_value(const Value& value, ValueSource source, InputEvent& out) {
  const auto& elements = value.get_ref<const Value::array_t&>();
  if (elements.empty())
    return refuse(messages::invalid_length(0, kExpecting));
  auto kind = variant_identifier(elements[0], source);
  if (!kind)
    return refuse(std::move(kind.error()));
  if (elements.size() == 1)
    return refuse(messages::invalid_length(1, kExpecting));
  // The payload comes before the count of extra elements, so a bad payload in an array of three is
  // reported as such and not as a wrong length.
  if (auto read = read_payload_value(elements[1], *kind, source, out); !read)
    return read;
  if (elements.size() == 2)
    return {};
  // Three or more elements end here. The length reported is the real one, and the expected part is
  // worded by source.
  return refuse(
      messages::invalid_length(elements.size(), source == ValueSource::parsed
                                                    ? std::string(messages::fewer_elements_in_array)
                                                    : messages::elements_in_sequence(2)));
}

ReadStatus read_event_value(const Value& value, ValueSource source, InputEvent& out) {
  if (value.is_object())
    return read_object_value(value, source, out);
  if (value.is_array())
    return read_sequence_value(value, source, out);
  return refuse(messages::invalid_type(messages::found_value(value), kExpecting));
}

} // namespace

std::string_view input_event_kind_name(const InputEvent& event) {
  // The variant's index is used directly as the index of the name, so the name table must follow
  // the order of `InputEvent::Kind`.
  return kInputEventKindNames[event.kind.index()];
}

Result<InputEvent> input_event_from_value(const json::Value& value, json::ValueSource source) {
  InputEvent event;
  // The refusal is turned into the program's general error here; the partly filled `event` is
  // dropped with it.
  if (auto read = read_event_value(value, source, event); !read) {
    return fail(read.error().to_error());
  }
  return event;
}

json::ReadResult<std::optional<InputEvent>>
read_optional_input_event_from_text(json::TextReader& reader) {
  // When the text has ended, the peek does not equal 'n', so control goes on to `read_event_text`,
  // which reports the end of input.
  if (reader.peek() == 'n') {
    if (auto read = reader.read_null(); !read)
      return refuse(std::move(read.error()));
    // Null is a successful read that gives an empty optional, distinct from a refusal.
    return std::optional<InputEvent>();
  }
  InputEvent event;
  if (auto read = read_event_text(reader, event); !read)
    return refuse(std::move(read.error()));
  return std::optional<InputEvent>(std::move(event));
}

} // namespace kavro::adb

namespace kavro::json {

// Reading goes into a local event, and `out` is assigned after success, so a refused text leaves
// the caller's event unchanged.
ReadStatus Codec<adb::InputEvent>::read(TextReader& reader, adb::InputEvent& out) {
  adb::InputEvent event;
  if (auto read = adb::read_event_text(reader, event); !read)
    return read;
  out = std::move(event);
  return {};
}

// Keeps the same promise for `out` as the text overload. `source` must be passed on as given,
// because it affects member order, refusal wording and whether a numeric kind is accepted.
ReadStatus Codec<adb::InputEvent>::read(const Value& value, adb::InputEvent& out,
                                        ValueSource source) {
  adb::InputEvent event;
  if (auto read = adb::read_event_value(value, source, event); !read)
    return read;
  out = std::move(event);
  return {};
}

} // namespace kavro::json
