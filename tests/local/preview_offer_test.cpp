// The preview command's refusals, before any session starts.
#include "local/detail/device_serials.hpp"
#include "local/detail/preview_session.hpp"
#include "tests/core/async/support.hpp"
#include "tests/host/capture/host_context_fixture.hpp"
#include "tests/local/local_context_fixture.hpp"

#include <gtest/gtest.h>

namespace kavro::local {
namespace {

TEST(LocalPreviewOffer, refuses_an_unmapped_phone_and_an_offer_the_transport_rejects) {
  auto& runtime = async::default_runtime();
  const LocalContext local = testing::test_local_context();
  // No phone is recorded under "nobody", so the refusal is the account message and says nothing of
  // the offer text.
  auto unmapped =
      async::testing::block_on(runtime, local_preview_offer(local, "nobody", "v=0", true, {}));
  ASSERT_FALSE(unmapped);
  EXPECT_EQ(unmapped.error().message, kNotThisUsbAccount);

  // Starting the session directly leaves the device map out of it. The adb and server paths do not
  // exist, yet the error is about the empty SDP, which shows that the offer is judged before
  // either file matters.
  auto rejected = async::testing::block_on(
      runtime,
      start_preview_session(host::make_host_runtime(host::testing::test_host_context(),
                                                    "/nonexistent/adb", "/nonexistent/server"),
                            "emulator-5554", "", false, {}, PreviewSettings{}));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message, "invalid WebRTC offer: SDP size is invalid");
}

} // namespace
} // namespace kavro::local
