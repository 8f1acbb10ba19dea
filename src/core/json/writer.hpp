#pragma once

#include "core/json/number.hpp"
#include "core/json/value.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::json {

enum class Layout {
  compact, // no white space at all
  pretty,  // every member and element on its own line, two blanks of indent per level
};

enum class KeyOrder {
  document, // the order in which the members were put in
  sorted,   // ascending byte order of the keys, at every depth
};

struct WriteOptions {
  Layout layout = Layout::compact;
  KeyOrder keys = KeyOrder::document;
  FloatNotation floats = FloatNotation::plain;
};

// Writes JSON text token by token into a caller's buffer. Strings are escaped as the peers do:
// the quote, the backslash and control characters only (\b \t \n \f \r, others \u00xx in lower
// case hex); the slash and every non-ASCII character are written as they are. Integers are
// written as they are held; floats in the shortest form that reads back as the same value, a
// whole value with ".0"; a NaN or an infinity as null. The caller pairs begin and end calls and
// calls key() before each member value.
class Writer {
public:
  explicit Writer(std::string& out, WriteOptions options = {}) : out_(out), options_(options) {}

  void begin_object();
  void key(std::string_view key);
  void end_object();
  void begin_array();
  void end_array();

  void null();
  void boolean(bool value);
  void integer(std::uint64_t value);
  void integer(std::int64_t value);
  void number(double value);
  void number(float value);
  void string(std::string_view text);
  // A whole value, without recursion, however deep it is nested.
  void value(const Value& value);

  [[nodiscard]] const WriteOptions& options() const { return options_; }

private:
  void before_value();
  void new_line();
  void begin(char bracket);
  void end(char bracket);

  std::string& out_;
  WriteOptions options_;
  // Per open container: whether it has no entry yet, and whether it is an array.
  std::vector<bool> empty_;
  std::vector<bool> is_array_;
};

// Appends `text` as a JSON string, quotes included.
void append_string(std::string& out, std::string_view text);

std::string write(const Value& value, WriteOptions options);
// {"a":1,"b":[1]} in document order.
std::string write_compact(const Value& value);
// Compact, with the members of every object in ascending byte order of their keys.
std::string write_compact_sorted(const Value& value);
// {\n  "a": 1,\n  "b": [\n    1\n  ]\n}; empty containers as [] and {}.
std::string write_pretty(const Value& value);

} // namespace kavro::json
