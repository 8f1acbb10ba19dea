/*
 * Rethrows the stored exception to read its text; null is answered first, because rethrowing a
 * null pointer is undefined behaviour.
 */
#include "core/exception_text.hpp"

#include "core/text/utf8.hpp"

namespace kavro {

std::optional<std::string> exception_text(const std::exception_ptr& thrown) {
  if (!thrown)
    return std::nullopt;
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& error) {
    return text::decode_utf8_lossy(error.what());
  } catch (...) {
  }
  return std::nullopt;
}

} // namespace kavro
