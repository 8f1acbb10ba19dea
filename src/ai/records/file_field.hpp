#pragma once

// One multipart file binding of a user-defined HTTP mapping: the form field and the file variable
// whose chosen file fills it. Whether the variable is one the transport allows is the transport's
// test, not the reader's.

#include "core/json/record.hpp"
#include "core/result.hpp"

#include <string>
#include <string_view>

namespace kavro::ai {

struct FileField {
  std::string field;
  std::string file_variable;

  friend bool operator==(const FileField&, const FileField&) = default;

  static constexpr auto json_record =
      json::record("struct FileField", json::field("field", &FileField::field),
                   json::field("fileVariable", &FileField::file_variable))
          .signed_exponents_in_messages();
};

inline constexpr std::string_view file_field_invalid = "Multipart文件字段无效";

// 1 to 80 bytes of ASCII letters, digits and "_": the names of form fields and text parts.
bool is_form_field_name(std::string_view name);

// The form field is 1 to 80 bytes of ASCII letters, digits and "_"; the variable is exactly one of
// "FILE_1" to "FILE_8".
Status validate_file_field(const FileField& file_field);

} // namespace kavro::ai
