#pragma once

#include "core/json/messages.hpp"
#include "core/json/text_reader.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace kavro::json {

// Where a value read from memory came from. The two in-memory readers of the peers differ in a
// few details, which the system's messages keep.
enum class ValueSource {
  // A parsed JSON value (a command's arguments): object members are visited in ascending byte
  // order of their keys; an array form longer than its record fails with "invalid length N,
  // expected fewer elements in array".
  parsed,
  // A value held while its text was read, before its kind was known (read with
  // DuplicateKeys::keep_all): members are visited in document order and a repeated field is
  // refused; a longer array form fails with "invalid length N, expected M elements in sequence";
  // a unit variant also accepts an empty object in place of null.
  held,
};

// How one kind of field is read and written. Specialise it for a new kind, or name a codec class
// of the same shape in the field table (field<MyCodec>(...)). A codec overwrites `out` whole.
//   static ReadStatus read(TextReader&, T& out);              // errors carry positions
//   static ReadStatus read(const Value&, T& out, ValueSource); // errors carry none
//   static void write(Writer&, const T&);
template <class T, class Enable = void> struct Codec;

template <class C, class T>
concept CodecOf = requires(TextReader& reader, const Value& value, T& out, const T& in,
                           Writer& writer, ValueSource source) {
  { C::read(reader, out) } -> std::same_as<ReadStatus>;
  { C::read(value, out, source) } -> std::same_as<ReadStatus>;
  C::write(writer, in);
};

using Member = Value::object_t::value_type;

// The members of an object in the order in which the source visits them.
std::vector<const Member*> members_in_order(const Value& object, ValueSource source);

// A text reader's failure that has no position yet gets the reader's current one.
inline ReadStatus placed(const TextReader& reader, ReadStatus status) {
  if (!status)
    return refuse(reader.place(std::move(status.error())));
  return status;
}

template <> struct Codec<bool> {
  static constexpr std::string_view expecting = "a boolean";
  static ReadStatus read(TextReader& reader, bool& out);
  static ReadStatus read(const Value& value, bool& out, ValueSource source);
  static void write(Writer& writer, bool value) { writer.boolean(value); }
};

template <> struct Codec<std::string> {
  static constexpr std::string_view expecting = "a string";
  static ReadStatus read(TextReader& reader, std::string& out);
  static ReadStatus read(const Value& value, std::string& out, ValueSource source);
  static void write(Writer& writer, const std::string& value) { writer.string(value); }
};

// Any JSON value, kept as it is.
template <> struct Codec<Value> {
  static ReadStatus read(TextReader& reader, Value& out);
  static ReadStatus read(const Value& value, Value& out, ValueSource source);
  static void write(Writer& writer, const Value& value) { writer.value(value); }
};

// A JSON array of integers 0 to 255, read straight into bytes (see byte_array.hpp).
template <> struct Codec<std::vector<std::uint8_t>> {
  static ReadStatus read(TextReader& reader, std::vector<std::uint8_t>& out);
  static ReadStatus read(const Value& value, std::vector<std::uint8_t>& out, ValueSource source);
  static void write(Writer& writer, const std::vector<std::uint8_t>& value);
};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
                  !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>;

// The integer a number gives for a field of `expecting` ("u32", ...), checked against the range
// of the field's width: out of range is an invalid value, a float an invalid type.
ReadResult<std::uint64_t> unsigned_in_range(const Number& number, std::uint64_t max,
                                            std::string_view expecting);
ReadResult<std::int64_t> signed_in_range(const Number& number, std::int64_t min, std::int64_t max,
                                         std::string_view expecting);
// The number a value holds, or the wrong-type failure naming `expecting`.
ReadResult<Number> number_in(const Value& value, std::string_view expecting);

template <Integer T> struct Codec<T> {
  static constexpr std::string_view expecting = [] {
    constexpr bool is_signed = std::is_signed_v<T>;
    switch (sizeof(T)) {
    case 1:
      return is_signed ? "i8" : "u8";
    case 2:
      return is_signed ? "i16" : "u16";
    case 4:
      return is_signed ? "i32" : "u32";
    default:
      return is_signed ? "i64" : "u64";
    }
  }();

  static ReadResult<T> from(const Number& number) {
    if constexpr (std::is_signed_v<T>) {
      auto value = signed_in_range(number, std::numeric_limits<T>::min(),
                                   std::numeric_limits<T>::max(), expecting);
      if (!value)
        return refuse(std::move(value.error()));
      return static_cast<T>(*value);
    } else {
      auto value = unsigned_in_range(number, std::numeric_limits<T>::max(), expecting);
      if (!value)
        return refuse(std::move(value.error()));
      return static_cast<T>(*value);
    }
  }
  static ReadStatus read(TextReader& reader, T& out) {
    auto number = reader.expect_number(expecting);
    if (!number)
      return refuse(std::move(number.error()));
    auto value = from(*number);
    if (!value)
      return refuse(reader.place(std::move(value.error())));
    out = *value;
    return {};
  }
  static ReadStatus read(const Value& value, T& out, ValueSource) {
    auto number = number_in(value, expecting);
    if (!number)
      return refuse(std::move(number.error()));
    auto integer = from(*number);
    if (!integer)
      return refuse(std::move(integer.error()));
    out = *integer;
    return {};
  }
  static void write(Writer& writer, T value) {
    if constexpr (std::is_signed_v<T>) {
      writer.integer(static_cast<std::int64_t>(value));
    } else {
      writer.integer(static_cast<std::uint64_t>(value));
    }
  }
};

// Any JSON number; an integer is converted to the nearest float.
template <std::floating_point T> struct Codec<T> {
  static constexpr std::string_view expecting = sizeof(T) == 4 ? "f32" : "f64";

  static T from(const Number& number) {
    return std::visit([](auto held) { return static_cast<T>(held); }, number);
  }
  static ReadStatus read(TextReader& reader, T& out) {
    auto number = reader.expect_number(expecting);
    if (!number)
      return refuse(std::move(number.error()));
    out = from(*number);
    return {};
  }
  static ReadStatus read(const Value& value, T& out, ValueSource) {
    auto number = number_in(value, expecting);
    if (!number)
      return refuse(std::move(number.error()));
    out = from(*number);
    return {};
  }
  static void write(Writer& writer, T value) { writer.number(value); }
};

// Null for none, anything else read as T.
template <class T> struct Codec<std::optional<T>> {
  static ReadStatus read(TextReader& reader, std::optional<T>& out) {
    if (reader.peek() == 'n') {
      out.reset();
      return reader.read_null();
    }
    T value{};
    if (auto read = Codec<T>::read(reader, value); !read)
      return read;
    out = std::move(value);
    return {};
  }
  static ReadStatus read(const Value& value, std::optional<T>& out, ValueSource source) {
    if (value.is_null()) {
      out.reset();
      return {};
    }
    T held{};
    if (auto read = Codec<T>::read(value, held, source); !read)
      return read;
    out = std::move(held);
    return {};
  }
  static void write(Writer& writer, const std::optional<T>& value) {
    if (value) {
      Codec<T>::write(writer, *value);
    } else {
      writer.null();
    }
  }
};

inline constexpr std::string_view sequence_expecting = "a sequence";
inline constexpr std::string_view map_expecting = "a map";

template <class T>
requires(!std::same_as<T, std::uint8_t>) struct Codec<std::vector<T>> {
  static ReadStatus read(TextReader& reader, std::vector<T>& out) {
    std::vector<T> elements;
    auto read = reader.read_array(sequence_expecting, [&]() -> ReadStatus {
      T element{};
      if (auto one = Codec<T>::read(reader, element); !one)
        return one;
      elements.push_back(std::move(element));
      return {};
    });
    if (!read)
      return read;
    out = std::move(elements);
    return {};
  }
  static ReadStatus read(const Value& value, std::vector<T>& out, ValueSource source) {
    if (!value.is_array()) {
      return refuse(messages::invalid_type(messages::found_value(value), sequence_expecting));
    }
    std::vector<T> elements;
    elements.reserve(value.size());
    for (const Value& item : value) {
      T element{};
      if (auto one = Codec<T>::read(item, element, source); !one)
        return one;
      elements.push_back(std::move(element));
    }
    out = std::move(elements);
    return {};
  }
  static void write(Writer& writer, const std::vector<T>& value) {
    writer.begin_array();
    for (const T& element : value)
      Codec<T>::write(writer, element);
    writer.end_array();
  }
};

// A JSON object of free keys; a key given twice keeps its later value.
template <class T> struct Codec<std::map<std::string, T>> {
  static ReadStatus read(TextReader& reader, std::map<std::string, T>& out) {
    std::map<std::string, T> members;
    auto read = reader.read_object(map_expecting, [&](std::string_view key) -> ReadStatus {
      std::string name(key);
      if (auto colon = reader.read_colon(); !colon)
        return colon;
      T member{};
      if (auto one = Codec<T>::read(reader, member); !one)
        return one;
      members.insert_or_assign(std::move(name), std::move(member));
      return {};
    });
    if (!read)
      return read;
    out = std::move(members);
    return {};
  }
  static ReadStatus read(const Value& value, std::map<std::string, T>& out, ValueSource source) {
    if (!value.is_object()) {
      return refuse(messages::invalid_type(messages::found_value(value), map_expecting));
    }
    std::map<std::string, T> members;
    for (const Member* item : members_in_order(value, source)) {
      T member{};
      if (auto one = Codec<T>::read(item->second, member, source); !one)
        return one;
      members.insert_or_assign(item->first, std::move(member));
    }
    out = std::move(members);
    return {};
  }
  static void write(Writer& writer, const std::map<std::string, T>& value) {
    writer.begin_object();
    for (const auto& [key, member] : value) {
      writer.key(key);
      Codec<T>::write(writer, member);
    }
    writer.end_object();
  }
};

// An enumeration written as one of its names. The enum's namespace declares
//   constexpr std::span<const std::string_view> json_enum_names(E);
// naming the values 0, 1, 2, ... in order. Read: the name as a string, or an object whose only
// member is the name with null as its value.
template <class E>
concept NamedEnum = std::is_enum_v<E> && requires(E value) {
  { json_enum_names(value) } -> std::convertible_to<std::span<const std::string_view>>;
};

// The index of `name` among `names`, or the unknown-variant failure.
ReadResult<std::size_t> variant_index(std::string_view name,
                                      std::span<const std::string_view> names);
ReadResult<std::size_t> read_unit_variant(TextReader& reader,
                                          std::span<const std::string_view> names);
ReadResult<std::size_t>
read_unit_variant(const Value& value, std::span<const std::string_view> names, ValueSource source);

template <NamedEnum E> struct Codec<E> {
  static std::span<const std::string_view> names() { return json_enum_names(E{}); }

  static ReadStatus read(TextReader& reader, E& out) {
    auto index = read_unit_variant(reader, names());
    if (!index)
      return refuse(std::move(index.error()));
    out = static_cast<E>(*index);
    return {};
  }
  static ReadStatus read(const Value& value, E& out, ValueSource source) {
    auto index = read_unit_variant(value, names(), source);
    if (!index)
      return refuse(std::move(index.error()));
    out = static_cast<E>(*index);
    return {};
  }
  static void write(Writer& writer, E value) {
    writer.string(names()[static_cast<std::size_t>(value)]);
  }
};

} // namespace kavro::json
