/*
 * Tests a multipart binding byte by byte, the form field name first and then the file variable.
 * Either failure gives the same message, so a caller cannot tell which half was refused.
 */
#include "ai/records/file_field.hpp"

#include <algorithm>

namespace kavro::ai {

namespace {

constexpr std::size_t max_form_field_bytes = 80;

bool is_form_field_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// With the length fixed at 6, "FILE_8" passes while "FILE_9" and "FILE_10" do not.
bool is_file_variable(std::string_view name) {
  return name.size() == 6 && name.starts_with("FILE_") && name[5] >= '1' && name[5] <= '8';
}

} // namespace

bool is_form_field_name(std::string_view name) {
  return !name.empty() && name.size() <= max_form_field_bytes &&
         std::ranges::all_of(name, is_form_field_byte);
}

Status validate_file_field(const FileField& file_field) {
  if (!is_form_field_name(file_field.field) || !is_file_variable(file_field.file_variable))
    return fail(file_field_invalid);
  return {};
}

} // namespace kavro::ai
