#pragma once

#include "core/json/codec.hpp"
#include "core/json/messages.hpp"
#include "core/json/text_reader.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/result.hpp"

#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

// The field-table record mechanism. A record is a plain struct that declares its fields once:
//
//   struct IceServer {
//     std::vector<std::string> urls;
//     std::string username;
//     std::string credential;
//
//     static constexpr auto json_record = kavro::json::record(
//         "struct IceServer",
//         kavro::json::field("urls", &IceServer::urls),
//         kavro::json::optional_field("username", &IceServer::username),
//         kavro::json::optional_field("credential", &IceServer::credential));
//   };
//
// and gets its readers and writers: read_record<IceServer>(text or value), write_record(server).
//
// Object form: keys match exactly; members may come in any order; a key the record does not know
// is passed over with its value (refuse_unknown_fields() refuses it instead); a field given twice
// is refused ("duplicate field `k`") before its value is looked at; after the object the required
// fields are checked in declaration order ("missing field `k`"), then absent fields take their
// defaults. Array form: the field values in declaration order; an array that ends before a field
// without a default fails with "invalid length i, expected <expecting> with N elements", i being
// that field's position; elements beyond the last field are refused.
//
// Presence of a field:
//   field(key, &R::m)                   required; a std::optional member may be left out of the
//                                       object form (none) but needs its element in the array form
//   optional_field(key, &R::m)          absent in either form: the member keeps its initializer
//   optional_field(key, &R::m, value)   absent in either form: `value` (or value() when callable)
// A field kind is read by Codec<M>; field<C>(...) and optional_field<C>(...) name another codec.
namespace kavro::json {

namespace presence {
struct Required {};
struct Initializer {};
template <class D> struct Given { D value; };
} // namespace presence

namespace detail {
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
} // namespace detail

template <class Record, class Member, class FieldCodec, class Presence> struct Field {
  using record_type = Record;
  using member_type = Member;
  using codec = FieldCodec;

  std::string_view key;
  Member Record::*member;
  Presence presence;

  static constexpr bool is_optional_member = detail::is_optional<Member>::value;
  static constexpr bool required_in_array = std::same_as<Presence, presence::Required>;
  static constexpr bool required_in_object = required_in_array && !is_optional_member;

  // What an absent field holds.
  void take_default(Record& record) const {
    if constexpr (std::same_as<Presence, presence::Required>) {
      if constexpr (is_optional_member)
        record.*member = std::nullopt;
    } else if constexpr (!std::same_as<Presence, presence::Initializer>) {
      if constexpr (std::invocable<decltype(presence.value)>) {
        record.*member = presence.value();
      } else {
        record.*member = Member(presence.value);
      }
    }
  }
};

template <class Codec = void, class Record, class Member>
constexpr auto field(std::string_view key, Member Record::*member) {
  using Chosen = std::conditional_t<std::is_void_v<Codec>, json::Codec<Member>, Codec>;
  return Field<Record, Member, Chosen, presence::Required>{key, member, {}};
}

template <class Codec = void, class Record, class Member>
constexpr auto optional_field(std::string_view key, Member Record::*member) {
  using Chosen = std::conditional_t<std::is_void_v<Codec>, json::Codec<Member>, Codec>;
  return Field<Record, Member, Chosen, presence::Initializer>{key, member, {}};
}

template <class Codec = void, class Record, class Member, class Default>
constexpr auto optional_field(std::string_view key, Member Record::*member, Default value) {
  using Chosen = std::conditional_t<std::is_void_v<Codec>, json::Codec<Member>, Codec>;
  return Field<Record, Member, Chosen, presence::Given<Default>>{key, member, {value}};
}

template <class... Fields> struct RecordTable {
  static constexpr std::size_t size = sizeof...(Fields);

  // The record's expectation text, "struct IceServer" or "struct variant HostSignal::End".
  std::string_view expecting;
  std::tuple<Fields...> fields;
  std::array<std::string_view, size> keys;
  bool unknown_fields_refused = false;
  bool array_form_refused = false;
  bool signed_found_exponents = false;

  // A key that is no field fails with "unknown field `k`, expected one of ...".
  constexpr RecordTable refuse_unknown_fields() const {
    RecordTable table = *this;
    table.unknown_fields_refused = true;
    return table;
  }
  // Found floats in the messages of this record's read, and of every read nested in it, have a
  // signed exponent outside the plain range ("floating point `1e+16`").
  constexpr RecordTable signed_exponents_in_messages() const {
    RecordTable table = *this;
    table.signed_found_exponents = true;
    return table;
  }
  // Only the object form; an array is a value of the wrong type.
  constexpr RecordTable object_form_only() const {
    RecordTable table = *this;
    table.array_form_refused = true;
    return table;
  }
};

template <class... Fields> constexpr auto record(std::string_view expecting, Fields... fields) {
  return RecordTable<Fields...>{expecting, std::tuple<Fields...>{fields...},
                                std::array<std::string_view, sizeof...(Fields)>{fields.key...}};
}

template <class T>
concept Record = requires {
  T::json_record;
}
&&std::is_default_constructible_v<T>;

namespace detail {

// Calls `visit(field)` for the field at a position known only at run time.
template <class Table, class Visit>
ReadStatus with_field(const Table& table, std::size_t index, Visit&& visit) {
  ReadStatus status;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    static_cast<void>(
        ((I == index ? (status = visit(std::get<I>(table.fields)), true) : false) || ...));
  }
  (std::make_index_sequence<Table::size>{});
  return status;
}

template <class Table> std::size_t field_index(const Table& table, std::string_view key) {
  for (std::size_t i = 0; i < Table::size; ++i) {
    if (table.keys[i] == key)
      return i;
  }
  return Table::size;
}

// Reads into a fresh member, so that a codec never sees the member's initializer.
template <class F, class Input, class... Source>
ReadStatus read_field(const F& field, typename F::record_type& record, Input& input,
                      Source... source) {
  static_assert(CodecOf<typename F::codec, typename F::member_type>,
                "the field's codec reads text and values and writes the member's type");
  typename F::member_type value{};
  if (auto read = F::codec::read(input, value, source...); !read)
    return read;
  record.*(field.member) = std::move(value);
  return {};
}

// After the object: the first required field not given, in declaration order, fails; the
// other absent fields take their defaults.
template <class Table, class T>
ReadStatus finish_object(const Table& table, const std::array<bool, Table::size>& given, T& out) {
  ReadStatus status;
  std::size_t index = 0;
  std::apply(
      [&](const auto&... fields) {
        (
            [&](const auto& field) {
              bool was_given = given[index++];
              if (!status || was_given)
                return;
              if (std::remove_cvref_t<decltype(field)>::required_in_object) {
                status = refuse(messages::missing_field(field.key));
              } else {
                field.take_default(out);
              }
            }(fields),
            ...);
      },
      table.fields);
  return status;
}

// One member of the object form. A key the record does not know is refused, or passed over by
// `pass()`; a field already given is refused before its value is looked at; a field is read by
// `read(field)`.
template <class T, class Pass, class Read>
ReadStatus take_member(std::array<bool, std::remove_cvref_t<decltype(T::json_record)>::size>& given,
                       std::string_view key, Pass&& pass, Read&& read) {
  constexpr const auto& table = T::json_record;
  std::size_t index = field_index(table, key);
  if (index == given.size()) {
    if (table.unknown_fields_refused)
      return refuse(messages::unknown_field(key, table.keys));
    return pass();
  }
  if (given[index])
    return refuse(messages::duplicate_field(table.keys[index]));
  auto status = with_field(table, index, read);
  if (status)
    given[index] = true;
  return status;
}

// The array form: `element(field, position)` reads each field's element in declaration order, or
// answers false where the array has ended; a field without a default then fails the read.
template <class T, class Element> ReadStatus read_array_fields(T& out, Element&& element) {
  constexpr const auto& table = T::json_record;
  using Table = std::remove_cvref_t<decltype(table)>;
  ReadStatus status;
  std::size_t index = 0;
  std::apply(
      [&](const auto&... fields) {
        (
            [&](const auto& field) {
              std::size_t position = index++;
              if (!status)
                return;
              ReadResult<bool> present = element(field, position);
              if (!present) {
                status = refuse(std::move(present.error()));
              } else if (*present) {
              } else if (std::remove_cvref_t<decltype(field)>::required_in_array) {
                status = refuse(messages::invalid_length(
                    position, messages::with_elements(table.expecting, Table::size)));
              } else {
                field.take_default(out);
              }
            }(fields),
            ...);
      },
      table.fields);
  return status;
}

// A field's element as the array walk wants it: read (true) or the read's failure.
inline ReadResult<bool> element_read(ReadStatus read) {
  if (!read)
    return refuse(std::move(read.error()));
  return true;
}

template <class T> ReadStatus read_object_form(TextReader& reader, T& out) {
  std::array<bool, std::remove_cvref_t<decltype(T::json_record)>::size> given{};
  bool first = true;
  while (true) {
    auto key = reader.next_key(first);
    if (!key)
      return refuse(std::move(key.error()));
    if (!*key)
      return finish_object(T::json_record, given, out);
    auto pass = [&]() -> ReadStatus {
      if (auto colon = reader.read_colon(); !colon)
        return colon;
      return reader.skip_value();
    };
    auto read = [&](const auto& field) -> ReadStatus {
      if (auto colon = reader.read_colon(); !colon)
        return colon;
      return read_field(field, out, reader);
    };
    if (auto taken = take_member<T>(given, **key, pass, read); !taken)
      return taken;
  }
}

template <class T> ReadStatus read_array_form(TextReader& reader, T& out) {
  bool first = true;
  return read_array_fields(out, [&](const auto& field, std::size_t) -> ReadResult<bool> {
    auto more = reader.next_element(first);
    if (!more || !*more)
      return more;
    return element_read(read_field(field, out, reader));
  });
}

template <class T> ReadStatus read_object_value(const Value& value, T& out, ValueSource source) {
  std::array<bool, std::remove_cvref_t<decltype(T::json_record)>::size> given{};
  for (const Member* member : members_in_order(value, source)) {
    auto pass = [] { return ReadStatus(); };
    auto read = [&](const auto& field) { return read_field(field, out, member->second, source); };
    if (auto taken = take_member<T>(given, member->first, pass, read); !taken)
      return taken;
  }
  return finish_object(T::json_record, given, out);
}

template <class T> ReadStatus read_array_value(const Value& value, T& out, ValueSource source) {
  constexpr std::size_t size = std::remove_cvref_t<decltype(T::json_record)>::size;
  const auto& elements = value.get_ref<const Value::array_t&>();
  auto status =
      read_array_fields(out, [&](const auto& field, std::size_t position) -> ReadResult<bool> {
        if (position >= elements.size())
          return false;
        return element_read(read_field(field, out, elements[position], source));
      });
  if (!status || elements.size() <= size)
    return status;
  return refuse(
      messages::invalid_length(elements.size(), source == ValueSource::parsed
                                                    ? std::string(messages::fewer_elements_in_array)
                                                    : messages::elements_in_sequence(size)));
}

} // namespace detail

// Reads a record at the reader's position (white space may come first), leaving the reader just
// after it. Failures carry positions as the peers give them: a missing, repeated or unknown field
// and a too short array are placed after the record's closing brace or bracket has been looked for.
template <Record T> ReadStatus read_record(TextReader& reader, T& out) {
  constexpr const auto& table = T::json_record;
  messages::SignedFoundExponents found_floats(table.signed_found_exponents);
  auto next = reader.peek();
  if (!next)
    return refuse(reader.error_at_peek(syntax::eof_while_parsing_value));
  if (*next == '{') {
    return reader.within('{', [&] { return detail::read_object_form(reader, out); });
  }
  if (*next == '[' && !table.array_form_refused) {
    return reader.within('[', [&] { return detail::read_array_form(reader, out); });
  }
  return refuse(reader.invalid_type(table.expecting));
}

// Reads a record from a value in memory; failures carry no position.
template <Record T> ReadStatus read_record(const Value& value, T& out, ValueSource source) {
  constexpr const auto& table = T::json_record;
  messages::SignedFoundExponents found_floats(table.signed_found_exponents);
  if (value.is_object())
    return detail::read_object_value(value, out, source);
  if (value.is_array() && !table.array_form_refused) {
    return detail::read_array_value(value, out, source);
  }
  return refuse(messages::invalid_type(messages::found_value(value), table.expecting));
}

// A whole document that is one record.
template <Record T, class Text>
requires std::convertible_to<const Text&, std::string_view> &&
    (!std::same_as<std::remove_cvref_t<Text>, Value>)Result<T> read_record(const Text& text) {
  TextReader reader{std::string_view(text)};
  T out{};
  if (auto read = read_record(reader, out); !read)
    return fail(read.error().to_error());
  if (auto end = reader.finish(); !end)
    return fail(end.error().to_error());
  return out;
}

// A record from a parsed value (a command's argument) or a held one.
template <Record T>
Result<T> read_record(const Value& value, ValueSource source = ValueSource::parsed) {
  T out{};
  if (auto read = read_record(value, out, source); !read)
    return fail(read.error().to_error());
  return out;
}

// Writes every field's member in declaration order into an object the caller has begun, so that
// a message can put its own tag member first.
template <Record T> void write_record_members(Writer& writer, const T& record) {
  std::apply(
      [&](const auto&... fields) {
        ((writer.key(fields.key),
          std::remove_cvref_t<decltype(fields)>::codec::write(writer, record.*(fields.member))),
         ...);
      },
      T::json_record.fields);
}

// Writes every field in declaration order; none is left out (an empty optional is null).
template <Record T> void write_record(Writer& writer, const T& record) {
  writer.begin_object();
  write_record_members(writer, record);
  writer.end_object();
}

template <Record T> std::string write_record(const T& record, WriteOptions options = {}) {
  std::string out;
  Writer writer(out, options);
  write_record(writer, record);
  return out;
}

// Records nested in records, lists and optionals.
template <Record T> struct Codec<T> {
  static ReadStatus read(TextReader& reader, T& out) { return read_record(reader, out); }
  static ReadStatus read(const Value& value, T& out, ValueSource source) {
    return read_record(value, out, source);
  }
  static void write(Writer& writer, const T& value) { write_record(writer, value); }
};

// For readers whose callers report one fixed sentence ("malformed project file") in place of
// whatever the reader found.
template <class T> Result<T> or_sentence(Result<T> read, std::string_view sentence) {
  if (!read)
    return fail(sentence);
  return read;
}

} // namespace kavro::json
