/*
 * Checks the stored service preferences: how the file is read, what a save refuses, and how
 * changes to provider connections prune it. A connection has to be saved before preferences can
 * refer to its id, so the tests store profiles first. Saving or deleting a profile then rewrites
 * the preferences as well, which ties the two stores together and lets a damaged preferences file
 * fail a provider save.
 */
#include "ai/records/provider_connections.hpp"
#include "ai/studio/preferences_store.hpp"
#include "ai/studio/provider_store.hpp"
#include "tests/ai/studio/ai_service_fixture.hpp"

#include <gtest/gtest.h>
#include <string>

namespace kavro::ai {
namespace {

namespace stdfs = std::filesystem;
using kavro::testing::read_file;
using kavro::testing::write_file;

class AiServicePreferences : public testing::AiServiceFixture {
protected:
  stdfs::path preferences_file() const { return root() / "config/ai-service-preferences.json"; }

  static ConnectionState verified() {
    return ConnectionState{"verified", "2026-12-15T08:00:00Z", std::nullopt, std::nullopt};
  }
};

TEST_F(AiServicePreferences, no_file_reads_as_the_defaults_and_creates_nothing) {
  const auto loaded = load_service_preferences(environment);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(write_service_preferences_compact(*loaded),
            R"({"routing":null,"defaults":{},"connections":{}})");
  EXPECT_FALSE(stdfs::exists(root() / "config"));
}

TEST_F(AiServicePreferences, the_file_must_hold_one_preferences_value) {
  stdfs::create_directories(root() / "config");
  // These are an empty file, text that is no JSON, a member of the wrong type, and two values in
  // one file.
  for (const char* text : {"", "not json", "{\"defaults\": 3}", "{} {}"}) {
    write_file(preferences_file(), text);
    EXPECT_EQ(load_service_preferences(environment).error().message, kPreferencesMalformed) << text;
  }
  // An empty array reads as the defaults just as an empty object does, and whitespace around the
  // value is allowed.
  for (const char* text : {"[]", "{}", " {}\n"}) {
    write_file(preferences_file(), text);
    EXPECT_EQ(load_service_preferences(environment).value(), ServicePreferences{}) << text;
  }
}

TEST_F(AiServicePreferences, a_save_is_checked_against_the_connections_and_stored_as_received) {
  ProviderProfile keyed = text_profile();
  // The `tts` capability and its model are set up so that this connection can be the `tts` default
  // below.
  keyed.capabilities = {"text", "tts"};
  keyed.speech_model = "voice";
  ASSERT_TRUE(save_provider_profile(keyed, "sk-pref", environment));

  ServicePreferences preferences;
  preferences.routing = json::Value{{"front", json::Value::array({1, 2})}};
  preferences.defaults = {{"tts", keyed.id}};
  // The connection does not list `image`, yet the state is accepted.
  preferences.connections[keyed.id]["image"] = verified();
  const auto saved = save_service_preferences(preferences, environment);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(*saved, preferences);
  EXPECT_EQ(load_service_preferences(environment).value(), preferences);

  ServicePreferences refused = preferences;
  // The connection is the same and only the kind differs: `speech` is refused where `tts` was
  // accepted.
  refused.defaults = {{"speech", keyed.id}};
  EXPECT_EQ(save_service_preferences(refused, environment).error().message,
            default_service_unusable);
  // Starting again from the accepted value leaves the unknown id as the only thing wrong.
  refused = preferences;
  refused.connections[Uuid::new_v4().to_string()]["text"] = verified();
  EXPECT_EQ(save_service_preferences(refused, environment).error().message,
            connection_state_unknown_service);
  // Neither refused save touched the stored file.
  EXPECT_EQ(load_service_preferences(environment).value(), preferences);
}

TEST_F(AiServicePreferences, connection_changes_prune_states_and_defaults) {
  ProviderProfile profile = text_profile();
  profile.models = {binding("image")};
  ProviderProfile other = text_profile("other");
  ASSERT_TRUE(save_provider_profile(profile, "sk-a", environment));
  ASSERT_TRUE(save_provider_profile(other, "sk-b", environment));

  ServicePreferences preferences;
  preferences.routing = json::Value("kept");
  // A model binding has an id of its own, which can serve as a default and as the key of a state,
  // just like a profile's id.
  preferences.defaults = {{"text", other.id}, {"image", profile.models[0].id}};
  preferences.connections[profile.id]["text"] = verified();
  preferences.connections[profile.models[0].id]["image"] = verified();
  preferences.connections[other.id]["text"] = verified();
  ASSERT_TRUE(save_service_preferences(preferences, environment));

  // Saving again with the same settings forgets the tests of the profile and its bindings; a
  // disabled binding also loses its default.
  profile.models[0].enabled = false;
  ASSERT_TRUE(save_provider_profile(profile, "", environment));
  auto after = load_service_preferences(environment).value();
  // Of the three states, those of the profile and its binding are gone and only the one of `other`
  // is left.
  EXPECT_EQ(after.connections.size(), 1u);
  EXPECT_TRUE(after.connections.contains(other.id));
  EXPECT_EQ(after.defaults, (std::map<std::string, std::string>{{"text", other.id}}));

  // Deleting `other` must take the `text` default and the last state with it, while `routing` is
  // never pruned.
  ASSERT_TRUE(delete_provider_profile(other.id, environment));
  ASSERT_TRUE(delete_provider_profile(profile.id, environment));
  after = load_service_preferences(environment).value();
  EXPECT_TRUE(after.defaults.empty());
  EXPECT_TRUE(after.connections.empty());
  EXPECT_EQ(after.routing, json::Value("kept"));
}

TEST_F(AiServicePreferences, a_damaged_file_fails_a_provider_save_after_the_provider_file_changed) {
  stdfs::create_directories(root() / "config");
  write_file(preferences_file(), "{broken");
  const ProviderProfile profile = text_profile();
  // The error comes from the preferences, after the profile has already been written, so a failed
  // save does not mean that nothing changed.
  EXPECT_EQ(save_provider_profile(profile, "", environment).error().message, kPreferencesMalformed);
  const auto stored = load_provider_profiles(environment).value();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, profile.id);
  // The failed prune leaves the damaged text as it was.
  EXPECT_EQ(read_file(preferences_file()), "{broken");
  // A save of the preferences never reads the old file, and repairs it.
  ASSERT_TRUE(save_service_preferences(ServicePreferences{}, environment));
  EXPECT_TRUE(load_service_preferences(environment));
}

} // namespace
} // namespace kavro::ai
