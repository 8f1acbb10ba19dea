/*
 * Tests the file of provider profiles: how keys are sealed, what a save or delete changes and
 * which errors leave the file alone. Each change goes through the store, then the tests read the
 * profiles back with load_provider_profiles or compare the raw bytes of the file. A save removes
 * the old entry with the same id and appends the new one, so the order in the file follows the
 * last save. Because the whole list is rewritten each time, damaged files and overlapping calls
 * get tests of their own.
 */
#include "ai/records/provider_connections.hpp"
#include "ai/studio/detail/provider_validation.hpp"
#include "ai/studio/preferences_store.hpp"
#include "ai/studio/provider_resolution.hpp"
#include "ai/studio/provider_store.hpp"
#include "tests/ai/studio/ai_service_fixture.hpp"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace kavro::ai {
namespace {

namespace stdfs = std::filesystem;
using kavro::testing::read_file;
using kavro::testing::write_file;

// A distinctive text, so that a search for it in files and replies cannot match by chance.
constexpr std::string_view kCanaryKey = "sk-canary-7f3e9b21d4";

class AiProviderStore : public testing::AiServiceFixture {
protected:
  stdfs::path providers_file() const { return root() / "config/ai-providers.json"; }

  // After a failed load the test is marked as failed and continues with an empty list, so the
  // error of the result is reported only once.
  std::vector<ProviderProfile> stored() {
    auto profiles = load_provider_profiles(environment);
    EXPECT_TRUE(profiles) << profiles.error().message;
    return profiles ? *profiles : std::vector<ProviderProfile>{};
  }

  // Every file below the runtime root with the bytes of the canary in it.
  std::vector<std::string> files_holding(std::string_view needle) const {
    std::vector<std::string> found;
    // Walks the whole tree and not just the providers file, so a copy left in a temporary file or
    // elsewhere below the root would be found too.
    for (const auto& entry : stdfs::recursive_directory_iterator(root())) {
      if (entry.is_regular_file() && read_file(entry.path()).find(needle) != std::string::npos)
        found.push_back(entry.path().string());
    }
    return found;
  }
};

TEST_F(AiProviderStore, no_file_lists_nothing_and_a_delete_writes_an_empty_list) {
  EXPECT_TRUE(list_provider_profiles(environment).value().empty());
  EXPECT_FALSE(stdfs::exists(providers_file()));
  // Deleting an unknown but well-formed id succeeds and still writes the file, whereas listing
  // alone does not create it.
  ASSERT_TRUE(delete_provider_profile(Uuid::new_v4().to_string(), environment));
  EXPECT_EQ(read_file(providers_file()), "[]");
  EXPECT_EQ(delete_provider_profile("abc", environment).error().message, kInvalidProviderId);
}

TEST_F(AiProviderStore, the_key_is_stored_sealed_and_trimmed_and_never_leaves_in_clear) {
  // The key is passed with blanks before it and a line break after it. The decrypted value below
  // equals the bare key, so trimming happens before sealing.
  const ProviderProfile profile = text_profile();
  const auto view =
      save_provider_profile(profile, "  " + std::string(kCanaryKey) + "\n", environment);
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_TRUE(view->configured);
  std::string reply;
  write_provider_profile_view_compact(*view, reply);
  std::string listed;
  const auto views = list_provider_profiles(environment).value();
  for (const auto& one : views)
    write_provider_profile_view_compact(one, listed);
  // Both texts are what a caller gets to see. Neither the key nor even the field name of its
  // sealed form may appear in them, and `configured` is the only hint that a key exists.
  for (const std::string& text : {reply, listed}) {
    EXPECT_EQ(text.find(kCanaryKey), std::string::npos);
    EXPECT_EQ(text.find("apiKeyCiphertext"), std::string::npos);
  }
  EXPECT_TRUE(files_holding(kCanaryKey).empty());

  const std::string ciphertext = stored().front().api_key_ciphertext;
  EXPECT_EQ(decrypt_api_key(ciphertext, environment).value(), kCanaryKey);
  // Sealed for this user's key: under another key folder the blob cannot be opened.
  AiServiceEnvironment other_user = environment;
  other_user.protect.user_key_folder = temp / "keys/other-user";
  EXPECT_EQ(decrypt_api_key(ciphertext, other_user).error().message, kKeyNotDecryptable);
  // Resolving passes the decryption error on unchanged and does not report the key as missing.
  EXPECT_EQ(resolve_enabled_provider(profile.id, other_user).error().message, kKeyNotDecryptable);
  // Text that is not Base64 fails before decryption and has its own message, apart from a sealed
  // key that belongs to someone else.
  EXPECT_EQ(decrypt_api_key("not base64!", environment).error().message, kKeyEncodingDamaged);
}

TEST_F(AiProviderStore, a_blank_key_keeps_the_stored_one_and_the_save_moves_it_to_the_end) {
  const ProviderProfile first = text_profile("first");
  const ProviderProfile second = text_profile("second");
  ASSERT_TRUE(save_provider_profile(first, kCanaryKey, environment));
  ASSERT_TRUE(save_provider_profile(second, "", environment));
  const std::string kept = stored().front().api_key_ciphertext;

  ProviderProfile renamed = first;
  renamed.name = "first again";
  // Sealed text sent along with a save must not replace the stored one, or a caller could
  // overwrite a working key with anything.
  renamed.api_key_ciphertext = "sent by the front end";
  const auto view = save_provider_profile(renamed, " \t", environment);
  ASSERT_TRUE(view);
  // The list was first, second. Saving first again takes out its old entry and appends the new
  // one, which gives second, first.
  const auto after = stored();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].id, second.id);
  EXPECT_TRUE(after[0].api_key_ciphertext.empty());
  // `configured` follows from whether sealed text is stored, so the profile saved without a key
  // reports false.
  EXPECT_FALSE(make_provider_profile_view(after[0]).configured);
  EXPECT_EQ(after[1].name, "first again");
  EXPECT_EQ(after[1].api_key_ciphertext, kept);
}

TEST_F(AiProviderStore, a_key_over_4096_bytes_is_refused_before_the_file_is_read) {
  stdfs::create_directories(root() / "config");
  // The damaged file tells which check ran first. With 4097 bytes the length error comes back, so
  // the file was not looked at. With 4096 the length passes and the damage is reported.
  write_file(providers_file(), "damaged");
  EXPECT_EQ(
      save_provider_profile(text_profile(), std::string(4097, 'k'), environment).error().message,
      kApiKeyTooLong);
  const auto at_limit = save_provider_profile(text_profile(), std::string(4096, 'k'), environment);
  ASSERT_FALSE(at_limit);
  EXPECT_TRUE(at_limit.error().message.starts_with(providers_file_damaged));
  EXPECT_EQ(read_file(providers_file()), "damaged");
}

TEST_F(AiProviderStore, the_file_may_end_in_white_space_but_nothing_else) {
  stdfs::create_directories(root() / "config");
  write_file(providers_file(), "[]\n");
  EXPECT_TRUE(stored().empty());
  write_file(providers_file(), "[]x");
  const auto loaded = load_provider_profiles(environment);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().message.starts_with(providers_file_damaged));
  // The delete stops at the same load error. Taking the unreadable file for an empty list would
  // overwrite every stored profile.
  EXPECT_EQ(delete_provider_profile(Uuid::new_v4().to_string(), environment).error().message,
            loaded.error().message);
  EXPECT_EQ(read_file(providers_file()), "[]x");
}

TEST_F(AiProviderStore, an_identity_of_another_connection_cannot_be_saved_again) {
  ProviderProfile holder = text_profile("holder");
  holder.models = {binding("text")};
  ASSERT_TRUE(save_provider_profile(holder, "", environment));
  const std::string before = read_file(providers_file());

  // Profiles and bindings share one space of ids, because resolving takes either kind. The three
  // rows cover binding against binding, profile id against binding, and binding against profile
  // id.
  ProviderProfile same_binding = text_profile("same binding");
  same_binding.models = {holder.models[0]};
  ProviderProfile id_is_binding = text_profile("id is a binding");
  id_is_binding.id = holder.models[0].id;
  ProviderProfile binding_is_id = text_profile("binding is an id");
  binding_is_id.models = {binding("text")};
  binding_is_id.models[0].id = holder.id;
  for (const ProviderProfile& conflicting : {same_binding, id_is_binding, binding_is_id}) {
    const auto saved = save_provider_profile(conflicting, "", environment);
    ASSERT_FALSE(saved) << conflicting.name;
    EXPECT_EQ(saved.error().message, kIdentityConflict) << conflicting.name;
  }
  // Comparing bytes shows that a refused save did not rewrite the file, not even with equal
  // content.
  EXPECT_EQ(read_file(providers_file()), before);
}

TEST_F(AiProviderStore, an_invalid_profile_is_refused_with_its_rule) {
  ProviderProfile invalid = text_profile();
  invalid.protocol = "none";
  EXPECT_EQ(save_provider_profile(invalid, "", environment).error().message, kProtocolUnsupported);
  EXPECT_FALSE(stdfs::exists(providers_file()));
}

// Each save and delete is a read, change and write of the whole file: overlapping ones must
// neither lose a profile another one stored nor bring back one another one deleted.
TEST_F(AiProviderStore, overlapping_saves_and_deletes_lose_nothing) {
  constexpr int kEach = 12;
  std::vector<ProviderProfile> kept;
  std::vector<ProviderProfile> dropped;
  for (int i = 0; i < kEach; ++i) {
    kept.push_back(text_profile("kept " + std::to_string(i)));
    dropped.push_back(text_profile("dropped " + std::to_string(i)));
    // All profiles to be dropped are stored before the first thread starts, so each delete has
    // something to remove. An assertion that fails here also leaves the test while no thread is
    // running.
    ASSERT_TRUE(save_provider_profile(dropped.back(), "", environment));
  }
  // Threads count their failures here and the main thread checks the sum after joining. The
  // counter is atomic because 24 threads may add to it at once.
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kEach; ++i) {
    // The index is captured by value because the loop goes on changing it. The vectors can be
    // captured by reference, since they no longer grow once the threads start.
    threads.emplace_back(
        [&, i] { failures += save_provider_profile(kept[i], "", environment) ? 0 : 1; });
    threads.emplace_back(
        [&, i] { failures += delete_provider_profile(dropped[i].id, environment) ? 0 : 1; });
  }
  // Joining comes before any result is read and before the captured locals go out of scope.
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(failures.load(), 0);
  std::vector<std::string> names;
  for (const ProviderProfile& profile : stored())
    names.push_back(profile.name);
  // The threads finish in no fixed order, so both name lists are sorted first. A lost save would
  // show as a name too few, a revived delete as a name too many.
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected;
  for (const ProviderProfile& profile : kept)
    expected.push_back(profile.name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

} // namespace
} // namespace kavro::ai
