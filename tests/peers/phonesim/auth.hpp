#pragma once

// The phone's side of adb's AUTH: which public keys it trusts, in the form adb writes them to
// adbkey.pub ("BASE64 user@host"), and whether a token was signed by one of them.

#include <string>
#include <string_view>
#include <vector>

namespace kavro::phonesim {

// True when `signature` is the PKCS#1 v1.5 RSA signature over the SHA-1 DigestInfo of `token` by
// the private half of one of `authorized_keys`. adb signs the token as if it were the digest:
// it is not hashed again. Lines that are not such keys are passed over.
[[nodiscard]] bool signed_by_authorized_key(const std::vector<std::string>& authorized_keys,
                                            std::string_view token, std::string_view signature);

// The key line of an AUTH RSAPUBLICKEY payload: adb sends the adbkey.pub text with a NUL after it.
[[nodiscard]] std::string offered_key_line(std::string_view payload);

} // namespace kavro::phonesim
