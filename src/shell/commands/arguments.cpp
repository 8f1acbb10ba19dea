/*
 * Turns a command's payload text into arguments that can be looked up by key, and builds the error
 * texts for failed reads. The first find() triggers parse(), which sorts the members into JSON
 * values and byte content and keeps the outcome in parsed_. Later lookups use that outcome,
 * including a parse error. Byte content stays a view into the payload text, so the payload has to
 * outlive the reader.
 */
#include "shell/commands/arguments.hpp"

#include "core/json/plain_byte_array.hpp"

#include <algorithm>

namespace kavro::shell {

std::string missing_required_key(std::string_view command, std::string_view key) {
  std::string text = "command ";
  text += command;
  text += " missing required key ";
  text += key;
  return text;
}

std::string bytes_payload_refused(std::string_view command, std::string_view key) {
  std::string text = "command ";
  text += command;
  text += " expected a value for key ";
  text += key;
  text += " but the IPC call used a bytes payload";
  return text;
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view message) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += message;
  return text;
}

std::string_view ArgumentReader::refusal_of(std::string_view key) const {
  const auto argument = std::ranges::find(command_.arguments, key, &ArgumentSpec::key);
  // A key without a row entry yields an empty text.
  return argument == command_.arguments.end() ? std::string_view() : argument->refusal;
}

bool ArgumentReader::holds_bytes(std::string_view key) const {
  return std::ranges::any_of(command_.arguments, [&](const ArgumentSpec& argument) {
    return argument.kind == ArgumentKind::bytes && argument.key == key;
  });
}

void ArgumentReader::parse() {
  Parsed parsed;
  json::TextReader reader(payload_.text());
  json::ReadStatus status;
  if (reader.peek() == '{') {
    status = reader.within('{', [&]() -> json::ReadStatus {
      bool first = true;
      while (true) {
        auto key = reader.next_key(first);
        if (!key)
          return json::refuse(std::move(key.error()));
        if (!*key)
          return {};
        std::string name(**key);
        if (auto colon = reader.read_colon(); !colon)
          return colon;
        if (!holds_bytes(name)) {
          // A key given twice keeps its later value, as everywhere arguments are parsed.
          auto value = reader.read_value();
          if (!value)
            return json::refuse(std::move(value.error()));
          parsed.members[name] = std::move(*value);
          continue;
        }
        reader.peek();
        // Taken before either attempt below, so the text cut out afterwards spans the whole value
        // whichever of them consumed it.
        const std::size_t start = reader.offset();
        // The plain form is checked and read in one pass; any other is checked here and read
        // when the handler asks for it.
        std::optional<std::vector<std::uint8_t>> bytes(std::in_place);
        if (!json::read_plain_byte_array(reader, *bytes)) {
          bytes.reset();
          if (auto checked = reader.check_value(); !checked)
            return checked;
        }
        const std::string_view text = reader.text().substr(start, reader.offset() - start);
        auto earlier = std::ranges::find(parsed.byte_members, name, &ByteMember::name);
        // Text and bytes are replaced together, or a repeated key would pair the new text with old
        // bytes: {"k":[1],"k":[2]} for a bytes key k leaves one member holding [2].
        if (earlier != parsed.byte_members.end()) {
          earlier->text = text;
          earlier->bytes = std::move(bytes);
        } else {
          parsed.byte_members.push_back(ByteMember{std::move(name), text, std::move(bytes)});
        }
      }
    });
  } else {
    // Not an object: checked as a document, but it holds no argument.
    status = reader.check_value();
  }
  if (status)
    status = reader.finish();
  if (!status)
    parsed.error = status.error().text();
  parsed_ = std::move(parsed);
}

std::expected<ArgumentReader::Found, std::string> ArgumentReader::find(std::string_view key) {
  if (payload_.is_raw_bytes())
    return std::unexpected(bytes_payload_refused(command_.name, key));
  if (!parsed_)
    parse();
  // One malformed member fails every argument, even those parsed before it.
  if (parsed_->error)
    return std::unexpected(*parsed_->error);
  // Found points at the stored bytes so that read_value can move them out and reset them; a second
  // read of the same key then falls back to the text.
  for (auto& member : parsed_->byte_members) {
    if (member.name == key)
      return Found{nullptr, member.text, &member.bytes};
  }
  const auto member = parsed_->members.find(key);
  // An empty Found marks a missing key, which read_value turns into an absent optional or an
  // error. A key given as null is found here and left to the codec.
  if (member == parsed_->members.end())
    return Found{};
  return Found{&*member, std::nullopt};
}

} // namespace kavro::shell
