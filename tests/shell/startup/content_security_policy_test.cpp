/*
 * Checks the policy text built from an asset origin, a media origin and a cloud service address;
 * the normal case compares it whole, so an added, lost or moved source fails.
 */
#include "shell/startup/content_security_policy.hpp"

#include <gtest/gtest.h>

namespace kavro::shell {
namespace {

TEST(ContentSecurityPolicy, names_the_media_origins_and_the_cloud_service) {
  // From the service address only the origin is kept: /base goes, port 8443 stays, and https also
  // yields a wss source.
  EXPECT_EQ(content_security_policy({"http://kavro-asset.localhost:4100",
                                     "http://kavro-media.localhost:4200",
                                     "https://cloud.example.com:8443/base"}),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' http://kavro-asset.localhost:4100 data: blob:; "
            "font-src 'self' data:; "
            "connect-src https://cloud.example.com:8443 wss://cloud.example.com:8443 "
            "ws://127.0.0.1:*; "
            "media-src 'self' http://kavro-asset.localhost:4100 kavro-media: "
            "http://kavro-media.localhost:4200 blob:; "
            "object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'");
}

TEST(ContentSecurityPolicy, leaves_an_unusable_service_address_out) {
  // The search text runs from the directive's name to its semicolon, so no other source can stand
  // there.
  const std::string policy = content_security_policy({"a", "m", "not a url"});
  EXPECT_NE(policy.find("connect-src ws://127.0.0.1:*;"), std::string::npos) << policy;
}

} // namespace
} // namespace kavro::shell
