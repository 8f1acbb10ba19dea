/*
 * Turns a value tree, or a caller's sequence of tokens, into JSON text appended to one buffer.
 * Every scalar and opening bracket goes through before_value, which puts commas and line breaks
 * between array elements, while key does the same for object members. Both depend on two parallel
 * stacks with one entry per open container. Whole values are walked with an explicit stack of
 * frames that feeds the same token methods, so nesting depth costs heap memory and not call stack.
 */
#include "core/json/writer.hpp"

#include <algorithm>
#include <cmath>

namespace kavro::json {
namespace {

using Member = Value::object_t::value_type;

// One open container of a value being written.
struct Frame {
  explicit Frame(const Value* container) : container(container) {}

  // Borrowed from the tree being written, which must stay alive and unchanged until the walk ends.
  const Value* container;
  std::size_t next = 0;
  std::vector<const Member*> sorted; // the members in byte order of keys, when asked for
};

using Members = Value::object_t::Container;

} // namespace

void append_string(std::string& out, std::string_view text) {
  static constexpr std::string_view hex = "0123456789abcdef";
  out += '"';
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\')
      continue;
    // Flushes the run of plain bytes before the escape in one append. For a"b the quote at index 1
    // flushes a and sets start to 2; the append after the loop adds b.
    out.append(text.substr(start, i - start));
    start = i + 1;
    switch (byte) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      out += "\\u00";
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
    }
  }
  out.append(text.substr(start));
  out += '"';
}

void Writer::new_line() {
  out_ += '\n';
  out_.append(empty_.size() * 2, ' ');
}

void Writer::before_value() {
  // At the top level there is nothing to separate, and in an object key() has already written the
  // comma and line break.
  if (empty_.empty() || !is_array_.back())
    return;
  if (!empty_.back())
    out_ += ',';
  if (options_.layout == Layout::pretty)
    new_line();
  empty_.back() = false;
}

void Writer::begin(char bracket) {
  before_value();
  out_ += bracket;
  // Pushed after before_value, so that the comma and the emptiness flag it handles belong to the
  // enclosing container.
  empty_.push_back(true);
  is_array_.push_back(bracket == '[');
}

void Writer::end(char bracket) {
  bool was_empty = empty_.back();
  // Popped before new_line, which indents by the number of open containers: the closing bracket
  // then lines up with the line that opened it.
  empty_.pop_back();
  is_array_.pop_back();
  if (options_.layout == Layout::pretty && !was_empty)
    new_line();
  out_ += bracket;
}

void Writer::begin_object() {
  begin('{');
}
void Writer::end_object() {
  end('}');
}
void Writer::begin_array() {
  begin('[');
}
void Writer::end_array() {
  end(']');
}

void Writer::key(std::string_view key) {
  if (!empty_.back())
    out_ += ',';
  if (options_.layout == Layout::pretty)
    new_line();
  empty_.back() = false;
  append_string(out_, key);
  out_ += options_.layout == Layout::pretty ? ": " : ":";
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::integer(std::uint64_t value) {
  before_value();
  append_integer(out_, value);
}

void Writer::integer(std::int64_t value) {
  before_value();
  append_integer(out_, value);
}

void Writer::number(double value) {
  if (!std::isfinite(value))
    return null();
  before_value();
  append_float(out_, value, options_.floats);
}

void Writer::number(float value) {
  if (!std::isfinite(value))
    return null();
  before_value();
  append_float(out_, value, options_.floats);
}

void Writer::string(std::string_view text) {
  before_value();
  append_string(out_, text);
}

void Writer::value(const Value& root) {
  std::vector<Frame> open;
  // Writes a scalar, or opens a container and leaves it on `open`.
  auto start = [&](const Value& value) {
    switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return null();
    case Value::value_t::boolean:
      return boolean(value.get<bool>());
    case Value::value_t::number_integer:
      return integer(value.get<std::int64_t>());
    case Value::value_t::number_unsigned:
      return integer(value.get<std::uint64_t>());
    case Value::value_t::number_float:
      return number(value.get<double>());
    case Value::value_t::string:
      return string(value.get_ref<const std::string&>());
    case Value::value_t::binary:
      // JSON has no binary type, so the bytes become an array of numbers from 0 to 255.
      begin_array();
      for (auto byte : value.get_binary())
        integer(static_cast<std::uint64_t>(byte));
      return end_array();
    case Value::value_t::array:
      begin_array();
      open.emplace_back(&value);
      return;
    case Value::value_t::object: {
      begin_object();
      Frame frame(&value);
      if (options_.keys == KeyOrder::sorted) {
        for (const auto& member : value.get_ref<const Value::object_t&>()) {
          frame.sorted.push_back(&member);
        }
        // Sorts pointers, which leaves the constant tree in its own order; std::string compares
        // its characters as unsigned bytes.
        std::sort(frame.sorted.begin(), frame.sorted.end(),
                  [](const Member* a, const Member* b) { return a->first < b->first; });
      }
      open.push_back(std::move(frame));
      return;
    }
    }
  };
  start(root);
  while (!open.empty()) {
    Frame& frame = open.back();
    const Value& container = *frame.container;
    if (frame.next == container.size()) {
      if (container.is_array()) {
        end_array();
      } else {
        end_object();
      }
      open.pop_back();
      continue;
    }
    // Advanced before start(), which may push onto open and so invalidate the frame reference. The
    // container and member references point into the tree and stay good.
    std::size_t at = frame.next++;
    if (container.is_array()) {
      start(container.get_ref<const Value::array_t&>()[at]);
      continue;
    }
    // The cast to the underlying container selects indexing by position, since the ordered map's
    // own operator[] looks up a key. An empty sorted list means document order here, as an empty
    // object never gets this far.
    const Member& member =
        frame.sorted.empty()
            ? static_cast<const Members&>(container.get_ref<const Value::object_t&>())[at]
            : *frame.sorted[at];
    key(member.first);
    start(member.second);
  }
}

std::string write(const Value& value, WriteOptions options) {
  std::string out;
  Writer writer(out, options);
  writer.value(value);
  return out;
}

std::string write_compact(const Value& value) {
  return write(value, {});
}

std::string write_compact_sorted(const Value& value) {
  return write(value, WriteOptions{.keys = KeyOrder::sorted});
}

std::string write_pretty(const Value& value) {
  return write(value, WriteOptions{.layout = Layout::pretty});
}

} // namespace kavro::json
