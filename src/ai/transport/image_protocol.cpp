#include "ai/transport/image_protocol.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace kavro::ai {

namespace {

constexpr std::size_t max_image_endpoint_bytes = 300;
constexpr std::size_t max_image_field_bytes = 80;
constexpr std::size_t max_result_pointer_bytes = 150;

bool is_relative_image_path(std::string_view endpoint) {
  if (!endpoint.starts_with('/'))
    return false;
  if (endpoint != "/" && (endpoint.starts_with("//") || endpoint.size() > max_image_endpoint_bytes))
    return false;
  return endpoint.find_first_of("#:?") == std::string_view::npos &&
         endpoint.find("..") == std::string_view::npos;
}

bool is_plain_field_name(std::string_view name) {
  return !name.empty() && name.size() <= max_image_field_bytes &&
         std::ranges::all_of(name, [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_';
         });
}

template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

constexpr std::array<std::string_view, 3> image_auth_styles{"x-api-key", "api-key", "bearer"};
constexpr std::array<std::string_view, 3> image_reply_forms{"url", "base64", "binary"};

} // namespace

Status validate_image_mapping(const ImageMapping& mapping) {
  if (!is_relative_image_path(mapping.endpoint))
    return fail(std::string(kImagePathNotRelative));
  if (!among(image_auth_styles, mapping.auth) || !among(image_reply_forms, mapping.response_type))
    return fail(std::string(kImageAuthOrReplyUnsupported));
  const std::array<std::string_view, 4> fields{mapping.prompt_field, mapping.model_field,
                                               mapping.width_field, mapping.height_field};
  if (!std::ranges::all_of(fields, is_plain_field_name))
    return fail(std::string(kImageFieldInvalid));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (std::find(fields.begin() + static_cast<std::ptrdiff_t>(i) + 1, fields.end(), fields[i]) !=
        fields.end())
      return fail(std::string(kImageFieldRepeated));
  }
  if (mapping.response_type == "binary")
    return {};
  const std::string& pointer = mapping.result_pointer;
  if (pointer.empty() || !(pointer.starts_with('/') || pointer.starts_with('$')) ||
      pointer.size() > max_result_pointer_bytes)
    return fail(std::string(kImageResultPointerInvalid));
  return {};
}

} // namespace kavro::ai
