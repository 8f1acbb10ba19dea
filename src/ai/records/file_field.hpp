#pragma once

// One multipart file binding of a user-defined HTTP mapping: the form field and the file variable
// whose chosen file fills it. Whether the variable is one the transport allows is the transport's
// test, not the reader's.

#include "core/json/record.hpp"

#include <string>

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

} // namespace kavro::ai
