/*
 * Tests how provider profiles expand into connections, and how service preferences are read,
 * written, checked and pruned against them. Three of the tests share the JSON text four_profiles:
 * profiles_of reads it, and expand_provider_connections turns it into a flat list of usable
 * profiles and their enabled bindings. Preferences are checked against that list, while pruning is
 * handed the profiles themselves. The reading helpers record a failed read as a test failure and
 * then go on with an empty result.
 */
#include "ai/records/provider_connections.hpp"
#include "ai/records/service_preferences.hpp"
#include "core/json/reader.hpp"
#include "tests/ai/records/record_reading.hpp"
#include "tests/support/build_paths.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::ai {
namespace {

// EXPECT is used because an ASSERT cannot stand in a function that returns a value. A missing file
// is therefore reported here with its path, and the caller goes on with an empty text.
std::string preferences_golden(std::string_view name) {
  auto path = kavro::testing::source_dir() / "tests/ai/records/golden" / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// On a failed read the test is marked as failed with the reader's message, and the caller gets an
// empty list instead of reaching into a result that holds no value.
std::vector<ProviderProfile> profiles_of(std::string_view file) {
  auto read = read_provider_profiles_file(file);
  EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().message);
  return read.value_or(std::vector<ProviderProfile>{});
}

// Studio (keyed, text) with an enabled image binding Fast and a disabled text binding Off; Bare
// (no key needed, no capabilities of its own) with a tts binding whose protocol needs a key and a
// keyless text binding; Locked
// (keyed but disabled); Keyless (ark without a key).
constexpr std::string_view four_profiles = R"([
 {"id":"studio","name":"Studio","presetId":"kimi","protocol":"ark","baseUrl":"https://s.test",
  "textModel":"st","apiKeyCiphertext":"AQID","modelMetadata":{"allowLanAi":true,"other":1},
  "models":[
   {"id":"fast","name":"Fast","model":"fm","capability":"image","protocol":"openai-compatible",
    "metadata":{"allowLanAi":false,"keep":"x"}},
   {"id":"off","name":"Off","model":"om","capability":"text","protocol":"ark","enabled":false}]},
 {"id":"bare","name":"Bare","protocol":"OLLAMA_NATIVE","baseUrl":"http://127.0.0.1:1","textModel":"",
  "capabilities":[],"modelMetadata":{"allowLocalAi":true},
  "models":[["b1","One","m1","tts","elevenlabs",true,null,[1]],["b2","Two","m2","text","OLLAMA_NATIVE"]]},
 {"id":"locked","name":"Locked","protocol":"ark","baseUrl":"b","textModel":"t","enabled":false,
  "apiKeyCiphertext":"AQID","capabilities":["text","video"]},
 {"id":"keyless","name":"Keyless","protocol":"ark","baseUrl":"b","textModel":"t"}
])";

// The order matters: a profile comes first, then its enabled bindings, then the next profile. Bare
// has an empty capability list and so gives no connection of its own, only b1 and b2; the disabled
// binding off gives none either.
TEST(AiProviderConnections, expand_profiles_and_enabled_bindings_in_file_order) {
  auto connections = expand_provider_connections(profiles_of(four_profiles));
  std::vector<std::string> shown;
  for (const ProviderProfile& connection : connections) {
    // One line per connection, so that a mismatch prints as readable text. An absent optional
    // shows as "-", which keeps it apart from a text that is present but empty, such as the text
    // model of fast.
    shown.push_back(connection.id + "|" + connection.name + "|" + connection.protocol + "|" +
                    connection.text_model + "|" + connection.image_model.value_or("-") + "|" +
                    connection.speech_model.value_or("-") + "|" +
                    json::write_compact(json::Value(connection.capabilities)) + "|" +
                    json::write_compact_sorted(connection.model_metadata) + "|" +
                    connection.preset_id.value_or("-") + "|" + connection.base_url + "|" +
                    connection.api_key_ciphertext + "|" + std::to_string(connection.models.size()));
  }
  // A binding takes the base URL and the key of its profile but not its preset id, and its model
  // lands in the slot of its capability: fm of fast is the image model, m1 of b1 the speech model.
  // In the metadata of fast the profile's allowLanAi true replaces the binding's false, keep
  // stays, and the profile's member other is not handed down.
  const std::vector<std::string> expected = {
      R"(studio|Studio|ark|st|-|-|["text"]|{"allowLanAi":true,"other":1}|kimi|https://s.test|AQID|0)",
      R"(fast|Studio · Fast|openai-compatible||fm|-|["image"]|{"allowLanAi":true,"keep":"x"}|-|https://s.test|AQID|0)",
      R"(b1|Bare · One|elevenlabs||-|m1|["tts"]|{"allowLocalAi":true}|-|http://127.0.0.1:1||0)",
      R"(b2|Bare · Two|OLLAMA_NATIVE|m2|-|-|["text"]|{"allowLocalAi":true}|-|http://127.0.0.1:1||0)",
      R"(locked|Locked|ark|t|-|-|["text","video"]|null|-|b|AQID|0)",
      R"(keyless|Keyless|ark|t|-|-|["text"]|null|-|b||0)",
  };
  EXPECT_EQ(shown, expected);
  // Index 4 is locked. A disabled profile stays in the list and carries its flag, unlike a
  // disabled binding, which is left out.
  EXPECT_FALSE(connections[4].enabled);
}

// Only allowLanAi and allowLocalAi pass from the profile to the binding here, and they win over
// the binding's own values. Other profile members stay behind.
TEST(AiProviderConnections, binding_metadata_takes_the_profile_permissions) {
  struct PermissionCase {
    std::string_view profile_metadata;
    std::string_view binding_metadata;
    std::string_view connection_metadata;
  };
  // With a permission to pass on, binding metadata that is not an object is replaced by one: [1,2]
  // becomes {"allowLanAi":true}. Without one, the binding's metadata stays exactly as it was, so
  // [1,2] survives next to {"other":true}. A profile value of false is passed on just like true.
  const PermissionCase cases[] = {
      {R"({"allowLanAi":true})", "null", R"({"allowLanAi":true})"},
      {R"({"allowLanAi":true})", "[1,2]", R"({"allowLanAi":true})"},
      {R"({"allowLanAi":true,"allowLocalAi":false})", R"({"allowLanAi":false,"x":1})",
       R"({"allowLanAi":true,"allowLocalAi":false,"x":1})"},
      {R"({"other":true})", "[1,2]", "[1,2]"},
      {"[true]", "null", "null"},
      {"null", R"({"allowLocalAi":true})", R"({"allowLocalAi":true})"},
  };
  for (const auto& [profile_metadata, binding_metadata, connection_metadata] : cases) {
    // The profile has empty capabilities, so it gives no connection itself and the single binding
    // must be at index 0.
    std::string file = R"([{"id":"p","name":"P","protocol":"ark","baseUrl":"b","textModel":"",)"
                       R"("capabilities":[],"modelMetadata":)" +
                       std::string(profile_metadata) +
                       R"(,"models":[{"id":"m","name":"M","model":"x","capability":"video",)"
                       R"("protocol":"generic-video","metadata":)" +
                       std::string(binding_metadata) + "}]}]";
    // The size check has to stop the test, because the lines after it index the first connection.
    auto connections = expand_provider_connections(profiles_of(file));
    ASSERT_EQ(connections.size(), 1u) << file;
    EXPECT_EQ(json::write_compact_sorted(connections[0].model_metadata), connection_metadata)
        << file;
    EXPECT_EQ(connections[0].video_model, "x");
    EXPECT_FALSE(connections[0].image_model.has_value());
  }
}

// A refused text fails the test and yields default preferences, so callers can use the result
// directly. Texts that are meant to be refused go to the reader itself instead.
ServicePreferences preferences_from(std::string_view text) {
  auto read = read_service_preferences_from_text(text);
  EXPECT_TRUE(read.has_value()) << text << (read ? "" : read.error().message);
  return read.value_or(ServicePreferences{});
}

// The object form goes by member names, the array form by position: routing, defaults,
// connections, and within a state: state, testedAt, health, healthUntil. Trailing elements may be
// left out only where the fields have a default, so "[]" reads as empty preferences while a state
// of ["failed"] is refused for its missing testedAt.
TEST(AiServicePreferences, reads_both_forms_and_refuses_with_the_reader_texts) {
  constexpr std::string_view empty = R"({"routing":null,"defaults":{},"connections":{}})";
  // The third text of a case is given only where the two readers differ by more than a position.
  // For [null,{},{},1] the value reader counts four elements, while the text reader stops at the
  // fourth one, which is column 13. 18446744073709551615 is the largest u64 and must come through
  // without rounding.
  const testing::ReadCase cases[] = {
      {"{}", std::string(empty)},
      {"[]", std::string(empty)},
      {R"({"unknown":[1],"routing":{"z":1,"a":{"y":2,"b":3}}})",
       R"({"routing":{"a":{"b":3,"y":2},"z":1},"defaults":{},"connections":{}})"},
      {R"([null,{"text":"a"},{"a":{"text":["failed","2026-01-01T00:00:00Z"]}}])",
       R"({"routing":null,"defaults":{"text":"a"},"connections":{"a":{"text":{"state":"failed",)"
       R"("testedAt":"2026-01-01T00:00:00Z","health":null,"healthUntil":null}}}})"},
      {R"({"connections":{"a":{"text":{"state":"verified","testedAt":"t","health":null,)"
       R"("healthUntil":18446744073709551615}}}})",
       R"({"routing":null,"defaults":{},"connections":{"a":{"text":{"state":"verified",)"
       R"("testedAt":"t","health":null,"healthUntil":18446744073709551615}}}})"},
      {R"([null,{},{},1])", "error: invalid length 4, expected fewer elements in array",
       "error: trailing characters at line 1 column 13"},
      {R"({"connections":{"a":{"text":["failed"]}}})",
       "error: invalid length 1, expected struct ConnectionState with 4 elements"},
      {R"({"connections":{"a":{"text":{"state":"failed"}}}})", "error: missing field `testedAt`"},
      {R"({"connections":{"a":{"text":{"testedAt":"t"}}}})", "error: missing field `state`"},
      {R"({"connections":{"a":{"text":{"state":"f","testedAt":"t","healthUntil":-1}}}})",
       "error: invalid value: integer `-1`, expected u64"},
      {R"({"connections":{"a":{"text":{"state":"f","testedAt":"t","healthUntil":1.5}}}})",
       "error: invalid type: floating point `1.5`, expected u64"},
      {R"({"connections":{"a":{"text":{"state":null,"testedAt":"t"}}}})",
       "error: invalid type: null, expected a string"},
      {R"({"connections":{"a":{"text":7}}})",
       "error: invalid type: integer `7`, expected struct ConnectionState"},
      {R"({"connections":{"a":null}})", "error: invalid type: null, expected a map"},
      {R"({"defaults":null})", "error: invalid type: null, expected a map"},
      {R"({"defaults":{"text":null}})", "error: invalid type: null, expected a string"},
      {R"("x")", R"(error: invalid type: string "x", expected struct ServicePreferences)"},
  };
  testing::expect_reads<ServicePreferences>(cases);
  // A repeated record key is refused; a repeated map key keeps its later value.
  auto twice = read_service_preferences_from_text(R"({"defaults":{},"defaults":{}})");
  // Stops here if the text was accepted, since the next line takes the error out of the result.
  // Column 25 is the closing quote of the second "defaults" key.
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message, "duplicate field `defaults` at line 1 column 25");
  EXPECT_EQ(preferences_from(R"({"defaults":{"text":"a","text":"b"}})").defaults.at("text"), "b");
  // White space may surround the document, but anything else after it makes the read fail.
  EXPECT_FALSE(read_service_preferences_from_text(" {} x").has_value());
  EXPECT_TRUE(read_service_preferences_from_text(" \t\r\n{} \n").has_value());
}

// The golden file must survive reading and pretty writing byte for byte. The compact form then
// goes through the parser and the value reader, so both ways of reading have to agree on the same
// preferences.
TEST(AiServicePreferences, pretty_file_matches_the_golden_file) {
  const std::string golden = preferences_golden("service_preferences.pretty.json");
  auto read = preferences_from(golden);
  EXPECT_EQ(write_service_preferences_pretty(read), golden);
  auto again =
      read_service_preferences_from_json_ref(*json::parse(write_service_preferences_compact(read)));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, read);
  EXPECT_EQ(write_service_preferences_compact(ServicePreferences{}),
            R"({"routing":null,"defaults":{},"connections":{}})");
}

// Runs the rules against the connections of four_profiles and gives "ok" or the message of the
// rule that refused, so that a case can be written as a pair of texts.
std::string checked(std::string_view preferences) {
  auto connections = expand_provider_connections(profiles_of(four_profiles));
  auto status = check_service_preferences(preferences_from(preferences), connections);
  return status ? "ok" : status.error().message;
}

// Builds preferences with count empty connection entries: first_id, then id1 up to id(count - 1).
// For example, 3 and "id0" give id0, id1 and id2. first_id must not be one of the later ids,
// because a repeated map key would leave one entry fewer.
std::string many_states(std::size_t count, std::string_view first_id) {
  std::string text = R"({"connections":{")" + std::string(first_id) + R"(":{})";
  for (std::size_t i = 1; i < count; ++i)
    text += ",\"id" + std::to_string(i) + "\":{}";
  return text + "}}";
}

// Two cases break two rules at once and so pin the order. A default of nobody is reported before
// the unknown connection nobody, and 201 entries are reported as too many before the id unknown is
// noticed.
TEST(AiServicePreferences, rules_are_checked_in_their_order) {
  constexpr std::string_view state =
      R"({"state":"verified","testedAt":"2026-12-15T03:25:06.123Z"})";
  auto with_state = [&](std::string_view id, std::string_view capability) {
    return R"({"connections":{")" + std::string(id) + R"(":{")" + std::string(capability) +
           R"(":)" + std::string(state) + "}}}";
  };
  // A default needs an enabled connection that has the capability and any key its protocol asks
  // for: b2 passes without a key, b1 and keyless do not. A connection state asks for less: locked
  // and keyless may have one, since they are in the list, while off and bare are not. Within a
  // state, "Verified" with a capital and a date without a time are malformed.
  const std::pair<std::string, std::string_view> cases[] = {
      {R"({"defaults":{"text":"studio","image":"fast"}})", "ok"},
      {R"({"defaults":{"text":"b2"}})", "ok"},
      {R"({"defaults":{"tts":"b1"}})", default_service_unusable},
      {R"({"defaults":{"music":"studio"}})", default_service_unusable},
      {R"({"defaults":{"text":"locked"}})", default_service_unusable},
      {R"({"defaults":{"text":"keyless"}})", default_service_unusable},
      {R"({"defaults":{"image":"studio"}})", default_service_unusable},
      {R"({"defaults":{"text":"off"}})", default_service_unusable},
      {R"({"defaults":{"text":"nobody"},"connections":{"nobody":{}}})", default_service_unusable},
      {with_state("fast", "image"), "ok"},
      {R"({"connections":{"fast":{},"locked":{},"keyless":{}}})", "ok"},
      {R"({"connections":{"off":{}}})", connection_state_unknown_service},
      {R"({"connections":{"bare":{}}})", connection_state_unknown_service},
      {with_state("studio", "music"), connection_state_malformed},
      {R"({"connections":{"studio":{"text":{"state":"Verified","testedAt":"2026-12-15T03:25:06Z"}}}})",
       connection_state_malformed},
      {R"({"connections":{"studio":{"text":{"state":"failed","testedAt":"2026-12-15"}}}})",
       connection_state_malformed},
      {many_states(201, "unknown"), too_many_connection_states},
  };
  for (const auto& [preferences, outcome] : cases)
    EXPECT_EQ(checked(preferences), outcome) << preferences;

  // 200 known states pass; the 201st is refused before any id is looked at.
  std::string file = "[";
  // Makes id0 to id200, the same ids that many_states(201, "id0") names. All of them are known, so
  // only the count can be the reason for the refusal below.
  for (int i = 0; i < 201; ++i) {
    file += std::string(i ? "," : "") + R"({"id":"id)" + std::to_string(i) +
            R"(","name":"n","protocol":"ark","baseUrl":"b","textModel":"t"})";
  }
  file += "]";
  auto connections = expand_provider_connections(profiles_of(file));
  EXPECT_TRUE(check_service_preferences(preferences_from(many_states(200, "id0")), connections));
  EXPECT_EQ(check_service_preferences(preferences_from(many_states(201, "id0")), connections)
                .error()
                .message,
            too_many_connection_states);
}

// Pruning takes the profiles as they are after the change plus the id of the changed one. The id
// is needed because a profile saved without changes leaves no trace in the list, yet its stored
// states must still go.
TEST(AiServicePreferences, pruning_forgets_the_changed_profile_and_unusable_entries) {
  auto profiles = profiles_of(four_profiles);
  // Holds a default and a state for each way of being dropped: b1 lacks its key, locked is
  // disabled, off is a disabled binding and gone belongs to nothing. The routing must come through
  // untouched in each case.
  const std::string stored =
      R"({"routing":{"mode":"COST_FIRST"},"defaults":{"text":"b2","image":"fast","tts":"b1",)"
      R"("video":"locked"},"connections":{"studio":{},"fast":{},"off":{},"b1":{},"keyless":{},)"
      R"("gone":{}}})";
  struct PruneCase {
    std::string_view changed;
    bool delete_it;
    std::string_view outcome;
  };
  // A state may outlive what a default may not: b1 and keyless keep theirs although neither has
  // the key it needs.
  const PruneCase cases[] = {
      // Saved unchanged: its own states and those of its bindings go, its defaults stay.
      {"studio", false,
       R"({"routing":{"mode":"COST_FIRST"},"defaults":{"image":"fast","text":"b2"},)"
       R"("connections":{"b1":{},"keyless":{}}})"},
      // Deleted: the defaults of its bindings go as well.
      {"studio", true,
       R"({"routing":{"mode":"COST_FIRST"},"defaults":{"text":"b2"},"connections":{"b1":{},)"
       R"("keyless":{}}})"},
      {"bare", true,
       R"({"routing":{"mode":"COST_FIRST"},"defaults":{"image":"fast"},)"
       R"("connections":{"fast":{},"keyless":{},"studio":{}}})"},
      // Whatever changed, a default whose connection needs a key it lacks (tts) or is disabled
      // (video) goes, and so does a state of a disabled binding or of no connection.
      {"nobody", false,
       R"({"routing":{"mode":"COST_FIRST"},"defaults":{"image":"fast","text":"b2"},)"
       R"("connections":{"b1":{},"fast":{},"keyless":{},"studio":{}}})"},
  };
  for (const auto& [changed, delete_it, outcome] : cases) {
    // Each case works on its own copy, so a deletion in one does not reach the next.
    auto after = profiles;
    // Removing the profile removes its bindings with it. After studio is deleted, fast is no
    // longer a connection, which is why the image default goes only in that case and not when
    // studio is merely saved.
    if (delete_it)
      std::erase_if(after, [&](const ProviderProfile& p) { return p.id == changed; });
    auto pruned = prune_service_state(preferences_from(stored), changed, after);
    EXPECT_EQ(write_compact(pruned), outcome) << changed << delete_it;
  }
}

} // namespace
} // namespace kavro::ai
