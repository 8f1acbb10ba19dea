// The URL parser: origins of browsers, addresses of peers and media links all go through it.
// The input is an absolute URL, or a base URL, a NUL byte and a reference relative to it.

#include "core/url/url.hpp"

#include "invariant.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using kavro::url::Url;

// A serialised URL is a fixed point: it reads back as itself.
void check_serialisation(const Url& url) {
  const std::string href = url.href();
  auto again = Url::parse(href);
  KAVRO_FUZZ_CHECK(again.has_value());
  KAVRO_FUZZ_CHECK(again->href() == href);
  KAVRO_FUZZ_CHECK(again->origin() == url.origin());
  KAVRO_FUZZ_CHECK(again->host_record() == url.host_record());
  KAVRO_FUZZ_CHECK(again->port() == url.port());
  // The default port is dropped by parsing, so it is never the one written.
  if (url.port())
    KAVRO_FUZZ_CHECK(url.port() != kavro::url::default_port(url.scheme()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto separator = input.find('\0');
  auto base = Url::parse(input.substr(0, separator));
  if (base)
    check_serialisation(*base);
  if (separator == std::string_view::npos || !base)
    return 0;
  if (auto joined = base->join(input.substr(separator + 1)))
    check_serialisation(*joined);
  return 0;
}
