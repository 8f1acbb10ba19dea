#pragma once

// Reading a command's arguments from its payload, one key at a time, with the texts the front
// end receives for a missing key, a bytes payload and a value of the wrong kind.
//
// The payload text is parsed when the first argument is read, so a task command parses in its
// task and not on the thread that delivers invocations. A path or a file name that cannot name a
// file is refused here with its row's own text, so that no handler has to look for one. Members
// holding byte content (a file of up to 1 GiB) are only checked while parsing and read straight
// from the text into bytes, so no JSON value is ever built for them.

#include "core/fs/path_from_text.hpp"
#include "core/json/codec.hpp"
#include "core/json/text_reader.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "shell/commands/command_table.hpp"
#include "shell/commands/invocation.hpp"

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kavro::shell {

// "command X missing required key K"
std::string missing_required_key(std::string_view command, std::string_view key);
// "command X expected a value for key K but the IPC call used a bytes payload"
std::string bytes_payload_refused(std::string_view command, std::string_view key);
// "invalid args `K` for command `X`: " followed by the message.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view message);

namespace detail {
template <class T> struct OptionalArgument : std::false_type {};
template <class T> struct OptionalArgument<std::optional<T>> : std::true_type {};
template <class T> struct ListArgument : std::false_type {};
template <class T> struct ListArgument<std::vector<T>> : std::true_type { using element = T; };
} // namespace detail

// A type a JSON value can be read into and written from.
template <class T>
concept JsonReadable = json::CodecOf<json::Codec<T>, T>;

// What the handler of a path argument (ArgumentKind::path) receives: its text, which the reader
// has made sure can name a file.
struct PathArgument {
  std::string text;
  [[nodiscard]] std::filesystem::path path() const { return std::filesystem::path(text); }
};

// The same for a file-name argument (ArgumentKind::file_name).
struct FileNameArgument {
  std::string text;
};

template <class T>
concept NamingArgument = std::same_as<T, PathArgument> || std::same_as<T, FileNameArgument>;

// The table's kind of an argument read as T; none for a type no kind describes.
template <class T> constexpr std::optional<ArgumentKind> argument_kind_of() {
  using K = ArgumentKind;
  if constexpr (std::same_as<T, std::string>)
    return K::text;
  else if constexpr (std::same_as<T, std::optional<std::string>>)
    return K::optional_text;
  else if constexpr (std::same_as<T, bool>)
    return K::boolean;
  else if constexpr (std::same_as<T, std::optional<bool>>)
    return K::optional_boolean;
  else if constexpr (std::same_as<T, std::uint8_t>)
    return K::u8;
  else if constexpr (std::same_as<T, std::uint16_t>)
    return K::u16;
  else if constexpr (std::same_as<T, std::uint32_t>)
    return K::u32;
  else if constexpr (std::same_as<T, std::uint64_t>)
    return K::u64;
  else if constexpr (std::same_as<T, std::optional<json::Value>>)
    return K::optional_json;
  else if constexpr (std::same_as<T, std::vector<std::string>>)
    return K::text_list;
  else if constexpr (std::same_as<T, std::vector<json::Value>>)
    return K::json_list;
  else if constexpr (std::same_as<T, std::vector<std::uint8_t>>)
    return K::bytes;
  else if constexpr (std::same_as<T, PathArgument>)
    return K::path;
  else if constexpr (std::same_as<T, FileNameArgument>)
    return K::file_name;
  else if constexpr (detail::OptionalArgument<T>::value)
    return std::nullopt;
  else if constexpr (detail::ListArgument<T>::value) {
    // The only list of records the commands take is the list of ICE servers.
    using Element = typename detail::ListArgument<T>::element;
    if constexpr (!std::is_arithmetic_v<Element> && JsonReadable<Element>)
      return K::ice_list;
    else
      return std::nullopt;
  } else if constexpr (std::is_class_v<T> && JsonReadable<T>)
    return K::record;
  else
    return std::nullopt;
}

// The arguments of one invocation of one command. Not thread-safe; the payload must outlive it.
class ArgumentReader {
public:
  ArgumentReader(const CommandSpec& command, const Payload& payload)
      : command_(command), payload_(payload) {}

  // The argument under `key`: std::optional<U> is absent when the key is missing or null; every
  // other kind fails on a missing key, and treats null as a value of the wrong kind. A path or a
  // file name is read as text, and one that cannot name a file fails with the refusal text of
  // its row. The error is the whole text the front end receives.
  template <class T>
  requires JsonReadable<T> || NamingArgument<T> Result<T> read(std::string_view key) {
    if constexpr (NamingArgument<T>) {
      auto text = read<std::string>(key);
      if (!text)
        return fail(std::move(text.error()));
      if (!fs::can_name_a_file(*text))
        return fail(refusal_of(key));
      return T{std::move(*text)};
    } else {
      return read_value<T>(key);
    }
  }

private:
  template <JsonReadable T> Result<T> read_value(std::string_view key) {
    auto found = find(key);
    if (!found)
      return fail(invalid_args(key, command_.name, found.error()));
    if (found->value == nullptr && !found->text) {
      if constexpr (detail::OptionalArgument<T>::value) {
        return T{};
      } else {
        return fail(invalid_args(key, command_.name, missing_required_key(command_.name, key)));
      }
    }
    T out{};
    if constexpr (std::same_as<T, std::vector<std::uint8_t>>) {
      // Bytes read while the arguments were checked are handed over, not read again.
      if (found->bytes != nullptr && *found->bytes) {
        out = std::move(**found->bytes);
        found->bytes->reset();
        return out;
      }
    }
    json::ReadStatus read;
    if (found->text) {
      json::TextReader reader(*found->text);
      read = json::Codec<T>::read(reader, out);
    } else {
      read = json::Codec<T>::read(*found->value, out, json::ValueSource::parsed);
    }
    // A value read from the parsed arguments carries no position.
    if (!read)
      return fail(invalid_args(key, command_.name, read.error().message));
    return out;
  }

  // The refusal text of the row's argument `key`.
  [[nodiscard]] std::string_view refusal_of(std::string_view key) const;
  // Byte content: its text, and its bytes when the check of the arguments could already read
  // them (the plain form the front end writes), until they are handed over.
  struct ByteMember {
    std::string name;
    std::string_view text;
    std::optional<std::vector<std::uint8_t>> bytes;
  };
  // Where an argument stands: a parsed value, byte content, or neither.
  struct Found {
    const json::Value* value = nullptr;
    std::optional<std::string_view> text;
    std::optional<std::vector<std::uint8_t>>* bytes = nullptr;
  };
  struct Parsed {
    json::Value members = json::Value::object();
    std::vector<ByteMember> byte_members;
    std::optional<std::string> error;
  };

  // The message when no argument can be read at all.
  std::expected<Found, std::string> find(std::string_view key);
  void parse();
  [[nodiscard]] bool holds_bytes(std::string_view key) const;

  const CommandSpec& command_;
  const Payload& payload_;
  std::optional<Parsed> parsed_;
};

} // namespace kavro::shell
