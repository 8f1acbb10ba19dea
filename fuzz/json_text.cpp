// The JSON text reader: plain values (every command argument and signalling message) and records
// read straight from text through their field tables.

#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "core/json/writer.hpp"
#include "invariant.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace kavro::json;

enum class Shape { Round, Square };
constexpr std::array<std::string_view, 2> kShapeNames = {"round", "square"};
constexpr std::span<const std::string_view> json_enum_names(Shape) {
  return kShapeNames;
}

struct Inner {
  std::int64_t id = 0;
  std::optional<Shape> shape;
  static constexpr auto json_record =
      record("struct Inner", field("id", &Inner::id), optional_field("shape", &Inner::shape))
          .refuse_unknown_fields();
  friend bool operator==(const Inner&, const Inner&) = default;
};

// Every kind of field and presence the record mechanism offers.
struct Sample {
  std::string name;
  std::uint8_t level = 0;
  std::optional<std::string> note = "initial";
  bool flag = true;
  std::int32_t count = 0;
  std::vector<std::string> tags = {"initial"};
  double ratio = 0.5;
  std::vector<std::uint8_t> bytes;
  std::map<std::string, std::uint16_t> ports;
  std::optional<Inner> inner;
  std::vector<Inner> list;

  static constexpr auto json_record =
      record("struct Sample", field("name", &Sample::name), field("level", &Sample::level),
             field("note", &Sample::note), optional_field("flag", &Sample::flag),
             optional_field("count", &Sample::count, 7), optional_field("tags", &Sample::tags),
             optional_field("ratio", &Sample::ratio), optional_field("bytes", &Sample::bytes),
             optional_field("ports", &Sample::ports), optional_field("inner", &Sample::inner),
             optional_field("list", &Sample::list));
  friend bool operator==(const Sample&, const Sample&) = default;
};

void check_value(std::string_view text) {
  auto value = parse(text);
  // Keeping repeated members changes what is held, never whether the text is valid JSON.
  KAVRO_FUZZ_CHECK(parse(text, DuplicateKeys::keep_all).has_value() == value.has_value());
  TextReader checker(text);
  const bool checked = checker.check_value() && checker.finish();
  KAVRO_FUZZ_CHECK(checked == value.has_value());
  if (!value)
    return;
  // What the writers produce reads back as the same value.
  auto compact = parse(write_compact(*value));
  KAVRO_FUZZ_CHECK(compact && *compact == *value);
  auto pretty = parse(write_pretty(*value));
  KAVRO_FUZZ_CHECK(pretty && *pretty == *value);
}

void check_record(std::string_view text) {
  auto sample = read_record<Sample>(text);
  if (!sample)
    return;
  auto again = read_record<Sample>(write_record(*sample));
  KAVRO_FUZZ_CHECK(again && *again == *sample);
  // The same record read from the held value, where the value is valid JSON as a whole (the text
  // reader only checks the syntax of members it passes over).
  if (auto held = parse(text, DuplicateKeys::keep_all)) {
    auto from_value = read_record<Sample>(*held, ValueSource::held);
    KAVRO_FUZZ_CHECK(from_value && *from_value == *sample);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_value(text);
  check_record(text);
  return 0;
}
