/*
 * Checks how the id of a stored profile or of one of its model bindings turns into a usable
 * connection with its decrypted key. Profiles are mostly saved through the store and then resolved
 * by id, so the tests cover storing, validation and decryption together. A binding resolves to a
 * copy of its parent profile narrowed to one model, and the parent's enabled state and key apply
 * to it. The last test looks at ResolvedProvider alone and at what a move leaves in the source.
 */
#include "ai/studio/detail/provider_validation.hpp"
#include "ai/studio/provider_resolution.hpp"
#include "ai/studio/provider_store.hpp"
#include "core/fs/atomic_save.hpp"
#include "tests/ai/studio/ai_service_fixture.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kavro::ai {
namespace {

class AiProviderResolution : public testing::AiServiceFixture {
protected:
  // Writes the profiles as the store would, bypassing its checks.
  void store_raw(const std::vector<ProviderProfile>& profiles) {
    // A failed assertion leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(fs::save_file_atomically(root() / "config/ai-providers.json",
                                         write_provider_profiles_pretty(profiles).value()));
  }
};

TEST_F(AiProviderResolution, bindings_are_connections_of_their_own_while_enabled) {
  ProviderProfile profile = text_profile();
  profile.models = {binding("tts", "voice-1"), binding("text", "chat-2")};
  profile.models[1].enabled = false;
  ASSERT_TRUE(save_provider_profile(profile, "sk-resolve", environment));

  const auto own = resolve_enabled_provider(profile.id, environment);
  ASSERT_TRUE(own) << own.error().message;
  // The profile resolved under its own id comes without its bindings, as each of those is reached
  // through its own id.
  EXPECT_TRUE(own->profile.models.empty());
  EXPECT_EQ(own->api_key, "sk-resolve");

  const auto voice = resolve_enabled_provider(profile.models[0].id, environment);
  ASSERT_TRUE(voice) << voice.error().message;
  // Only the model of the binding survives. The text model of the parent is emptied, so a speech
  // binding cannot be used for chat by mistake.
  EXPECT_EQ(voice->profile.speech_model, "voice-1");
  EXPECT_EQ(voice->profile.text_model, "");
  EXPECT_FALSE(voice->profile.image_model);
  EXPECT_FALSE(voice->profile.video_model);
  EXPECT_EQ(voice->api_key, "sk-resolve");

  // A disabled binding gives the same answer as an unknown id. Only a disabled profile is reported
  // as disabled, as the last check of this test shows.
  EXPECT_EQ(resolve_enabled_provider(profile.models[1].id, environment).error().message,
            kConnectionNotConfigured);

  // Without capabilities of its own, the profile is no connection.
  profile.capabilities.clear();
  // The blank key keeps the stored one, and the bindings keep the profile valid although it
  // declares no capability.
  ASSERT_TRUE(save_provider_profile(profile, "", environment));
  EXPECT_EQ(resolve_enabled_provider(profile.id, environment).error().message,
            kConnectionNotConfigured);
  // The first binding is still enabled, but the switch of its profile overrides it.
  profile.enabled = false;
  ASSERT_TRUE(save_provider_profile(profile, "", environment));
  EXPECT_EQ(resolve_enabled_provider(profile.models[0].id, environment).error().message,
            kConnectionDisabled);
}

TEST_F(AiProviderResolution, a_key_is_needed_unless_the_protocol_works_without_one) {
  ProviderProfile local = text_profile("ollama");
  local.protocol = "OLLAMA_NATIVE";
  local.base_url = "http://127.0.0.1:11434";
  // Without this consent, validation would refuse the loopback address and the save would fail.
  local.model_metadata = json::Value{{"allowLocalAi", true}};
  ProviderProfile keyed = text_profile("keyed");
  ASSERT_TRUE(save_provider_profile(local, "", environment));
  ASSERT_TRUE(save_provider_profile(keyed, "", environment));
  const auto resolved = resolve_enabled_provider(local.id, environment);
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(resolved->api_key, "");
  // The save above accepted the profile without a key. The gap shows only when the connection is
  // to be used.
  EXPECT_EQ(resolve_enabled_provider(keyed.id, environment).error().message, kConnectionKeyMissing);
  EXPECT_EQ(resolve_enabled_provider(Uuid::new_v4().to_string(), environment).error().message,
            kConnectionNotConfigured);
}

TEST_F(AiProviderResolution, one_broken_stored_connection_blocks_every_resolution) {
  const ProviderProfile good = text_profile("good");
  ProviderProfile broken = text_profile("broken");
  // save_provider_profile would refuse this protocol, so the list has to be written directly.
  // Resolving the good profile then reports the fault of the other one, because the list is
  // validated as a whole.
  broken.protocol = "unsupported";
  store_raw({good, broken});
  EXPECT_EQ(resolve_enabled_provider(good.id, environment).error().message, kProtocolUnsupported);
}

TEST_F(AiProviderResolution, the_key_is_wiped_when_the_holder_lets_go) {
  // Short strings sit inside the std::string object and are copied on a move, while long ones hand
  // over their buffer. This key is too long for the usual inline space of 15 to 22 characters.
  ResolvedProvider first(text_profile(), "secret-key-material-long-enough-for-heap");
  ResolvedProvider second(std::move(first));
  // std::string promises no particular value after a move, so the empty key is a promise of
  // ResolvedProvider itself. The assignment below is tested apart from the constructor because it
  // is separate code.
  EXPECT_TRUE(first.api_key.empty());
  EXPECT_EQ(second.api_key, "secret-key-material-long-enough-for-heap");
  ResolvedProvider third;
  third = std::move(second);
  EXPECT_TRUE(second.api_key.empty());
  EXPECT_EQ(third.api_key, "secret-key-material-long-enough-for-heap");
}

} // namespace
} // namespace kavro::ai
