#pragma once

// Whether a user-written HTTP mapping may be used at all, checked the same way before it is saved
// and before every request built from it; and the expansion of its header and query values.
// A mapping turns into a real request that carries the connection's key, so a custom header may
// only carry that key, never a stored secret.

#include "ai/records/http_mapping.hpp"
#include "ai/transport/safe_mapping.hpp"
#include "core/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kMappingMethodOrAuthInvalid = "HTTP方法或认证策略无效";
inline constexpr std::string_view kMappingMultipartInvalid = "Multipart文件请求无效";
inline constexpr std::string_view kMappingTooManyEntries = "HTTP映射字段超过限制";
inline constexpr std::string_view kMappingUnsafeHeader = "HTTP模板包含不安全Header";
inline constexpr std::string_view kMappingHeaderNeedsCredential =
    "自定义Header必须引用安全凭据变量，不能保存Secret值";
inline constexpr std::string_view kMappingAuthHeaderInvalid = "认证字段无效";
inline constexpr std::string_view kMappingAuthPrefixInvalid = "认证前缀无效";
inline constexpr std::string_view kMappingResponseTypeInvalid = "响应类型无效";
inline constexpr std::string_view kMappingBodyTooLarge = "请求模板超过限制";
inline constexpr std::string_view kMappingTemplateNotText = "Header或Query模板必须返回文本";

inline constexpr std::size_t kMaxMappingFileFields = 8;
inline constexpr std::size_t kMaxMappingEntries = 16;
inline constexpr std::size_t kMaxMappingHeaderValueBytes = 1024;
inline constexpr std::size_t kMaxAuthHeaderBytes = 80;
inline constexpr std::size_t kMaxAuthPrefixBytes = 40;
inline constexpr std::size_t kMaxMappingBodyBytes = 64000;

// The reference a custom header value must hold: the key is put in at send time.
inline constexpr std::string_view kApiKeyReference = "${API_KEY}";

// Names a provider request never sets itself (compared without ASCII case): host, cookie,
// connection, content-length, transfer-encoding.
bool is_refused_header_name(std::string_view name);
// Headers whose values carry no credential and may be anything (compared without ASCII case).
bool is_credential_free_header(std::string_view name);
// A CR or LF anywhere.
bool has_line_break(std::string_view text);

// The first rule the mapping breaks, in the rules' order.
Status validate_http_mapping(const HttpMapping& mapping);

// A header or query value template expanded with the request's variables; it must give text.
Result<std::string> expand_text_template(std::string_view text_template,
                                         const TemplateVariables& variables);

} // namespace kavro::ai
