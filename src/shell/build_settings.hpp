#pragma once

// Settings chosen when the program is built (CMake cache values), generated into one source file.

namespace kavro::shell::build_settings {

// A development build runs isolated under <checkout>/.dev/runtime and honours development-only
// overrides; an installed build never does.
extern const bool development_build;
// The checkout this build was configured from (a protected development folder).
extern const char* const development_checkout;
// A second protected development folder beside the checkout; empty when there is none.
extern const char* const protected_development_root;
// The base URL of the program's cloud service, as the built-in runtime profile names it.
extern const char* const server_url;
// The maker's web site that open_kavro_external may open.
extern const char* const maker_site;

} // namespace kavro::shell::build_settings
