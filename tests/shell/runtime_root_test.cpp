/*
 * Starts the runtime on temporary folders and checks which root it picks, what it writes there and
 * the exact text of each arranged failure. The fixture supplies complete inputs for a given
 * executable, and a test then alters only what it is about. A root slot accepts one start, so a
 * test that starts twice successfully needs a second slot. The closing tests leave the fixture and
 * look at the real process: its inputs and its environment variables.
 */
#include "shell/runtime_root.hpp"
#include "tests/shell/runtime_fixture.hpp"
#include "tests/support/build_paths.hpp"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <system_error>

namespace kavro::shell {
namespace {

namespace stdfs = std::filesystem;
using kavro::testing::read_file;
using kavro::testing::write_file;
using testing::RuntimeFixture;

class RuntimeStart : public RuntimeFixture {};

// No adb file is placed here, and the start still succeeds, because an isolated start does not
// check that the checkout's copy exists.
TEST_F(RuntimeStart, executable_inside_the_checkout_runs_isolated_under_dot_dev) {
  ASSERT_TRUE(initialize_runtime(inputs_for(dev_executable)));
  EXPECT_EQ(slot.root().value(), dev_root());
  // An isolated start must leave the user's real data folder alone, so the installed root may not
  // even be created.
  EXPECT_FALSE(stdfs::exists(installed_root()));
}

TEST_F(RuntimeStart, executable_outside_the_checkout_runs_installed_even_beside_a_dot_dev) {
  stdfs::create_directories(checkout / ".dev/runtime/Kavro");
  // An installed start fails without adb beside its executable, so the file has to be there before
  // the root can be checked.
  place_adb(installed_executable.parent_path());
  ASSERT_TRUE(initialize_runtime(inputs_for(installed_executable)));
  EXPECT_EQ(slot.root().value(), installed_root());
}

// One way to make the checkout not count. The name becomes part of the test's name, so it may hold
// only letters, digits and underscores.
struct InstalledModeCase {
  const char* name;
  // Changes the inputs so that the executable inside the checkout still runs installed.
  void (*arrange)(RuntimeInputs& inputs, const stdfs::path& temp);
};

class InstalledMode : public RuntimeFixture,
                      public ::testing::WithParamInterface<InstalledModeCase> {};

TEST_P(InstalledMode, is_chosen_although_the_executable_lies_in_the_build_tree) {
  RuntimeInputs inputs = inputs_for(dev_executable);
  GetParam().arrange(inputs, temp.path());
  // Placed for every case because the start is expected to run installed, and that mode accepts
  // only the adb beside the executable.
  place_adb(dev_executable.parent_path());
  ASSERT_TRUE(initialize_runtime(inputs));
  EXPECT_EQ(slot.root().value(), installed_root());
}

INSTANTIATE_TEST_SUITE_P(
    Table, InstalledMode,
    ::testing::Values(InstalledModeCase{"checkout_that_does_not_exist",
                                        [](RuntimeInputs& inputs, const stdfs::path& temp) {
                                          inputs.development_checkout = temp / "no-such-checkout";
                                        }},
                      InstalledModeCase{"build_without_a_checkout",
                                        [](RuntimeInputs& inputs, const stdfs::path&) {
                                          inputs.development_checkout.reset();
                                        }},
                      InstalledModeCase{"checkout_that_only_shares_a_name_prefix",
                                        [](RuntimeInputs& inputs, const stdfs::path& temp) {
                                          // "check" is a prefix of "checkout" as text but not as a
                                          // path component, so a plain string comparison would
                                          // wrongly choose the isolated mode. The folder is
                                          // created to keep this case apart from the one with a
                                          // missing checkout.
                                          stdfs::create_directories(temp / "check");
                                          inputs.development_checkout = temp / "check";
                                        }}),
    [](const auto& info) { return std::string(info.param.name); });

// The executable's path does not begin with the link's path, so the comparison holds only once the
// link is resolved. The root is then expected below the real checkout, not below the link.
TEST_F(RuntimeStart, checkout_reached_through_a_link_is_resolved_before_the_comparison) {
  stdfs::create_directory_symlink(checkout, temp / "checkout-link");
  RuntimeInputs inputs = inputs_for(dev_executable);
  inputs.development_checkout = temp / "checkout-link";
  ASSERT_TRUE(initialize_runtime(inputs));
  EXPECT_EQ(slot.root().value(), dev_root());
}

// The empty entry leaves XDG_DATA_HOME out altogether; the other sets it to a relative path, which
// must be ignored in the same way. Nothing below "home" exists beforehand, so the start has to
// create the whole chain.
TEST_F(RuntimeStart, installed_root_falls_back_to_home_and_creates_the_data_folder) {
  for (const char* data_home_value : {"", "relative/data"}) {
    SCOPED_TRACE(data_home_value);
    // Each round needs an unused slot, since a slot that has its root refuses another start.
    RuntimeRootSlot fresh;
    // Set afresh in each round because a start changes the environment it is given.
    environment.values = {{"HOME", (temp / "home").string()}};
    if (*data_home_value != '\0')
      environment.values["XDG_DATA_HOME"] = data_home_value;
    place_adb(installed_executable.parent_path());
    RuntimeInputs inputs = inputs_for(installed_executable);
    inputs.root_slot = &fresh;
    ASSERT_TRUE(initialize_runtime(inputs));
    EXPECT_EQ(fresh.root().value(), temp / "home/.local/share/Kavro");
  }
}

// The empty name stands for the root itself, so the top folder is held to the same rule as those
// below it.
TEST_F(RuntimeStart, creates_every_standard_folder_private_to_the_owner) {
  ASSERT_TRUE(initialize_runtime(inputs_for(dev_executable)));
  for (const char* folder :
       {"", "adb", "cache", "cache/webview", "cache/temp", "cache/local-appdata", "logs",
        "credentials", "config", "preview-cache"}) {
    SCOPED_TRACE(folder);
    struct stat status {};
    ASSERT_EQ(::stat((dev_root() / folder).c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    // The mask 077 keeps the permission bits of group and others: mode 0700 leaves 0, while 0755
    // would leave 055 and fail.
    EXPECT_EQ(status.st_mode & 077, 0u);
  }
}

// Both starts record their call in the same list, so the first entry belongs to the packaged copy
// and the second to the start after its removal.
TEST_F(RuntimeStart, packaged_adb_beside_the_executable_wins_else_the_checkout_copy) {
  const stdfs::path beside = place_adb(dev_executable.parent_path());
  ASSERT_TRUE(initialize_runtime(inputs_for(dev_executable)));
  RuntimeRootSlot second;
  // With the packaged file gone, only the path inside the checkout remains to be handed over.
  stdfs::remove(beside);
  RuntimeInputs inputs = inputs_for(dev_executable);
  inputs.root_slot = &second;
  ASSERT_TRUE(initialize_runtime(inputs));

  // The start resolves the checkout before building paths from it, so the expected path has to be
  // resolved as well.
  const stdfs::path canonical_checkout = stdfs::canonical(checkout);
  ASSERT_EQ(endpoint_calls.size(), 2u);
  EXPECT_EQ(endpoint_calls[0], std::pair(dev_root() / "adb", beside));
  // The checkout's copy is handed over untested: the endpoint reports it missing itf.
  EXPECT_EQ(endpoint_calls[1],
            std::pair(dev_root() / "adb", canonical_checkout / "vendor/platform-tools/adb"));
}

// The whole map is compared, so a variable that should have been removed fails the test just as a
// wrong value does. The browser argument and ZELT variables must disappear, LOCALAPPDATA must be
// replaced, and HOME and XDG_DATA_HOME must stay as they were.
TEST_F(RuntimeStart, isolates_the_environment_for_the_process_and_its_children) {
  environment.values["WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"] = "--proxy-server=evil";
  environment.values["QTWEBENGINE_CHROMIUM_FLAGS"] = "--proxy-server=evil";
  environment.values["ZELT_SERVER_WS"] = "wss://elsewhere";
  environment.values["ZELT_HOST_CREDENTIAL"] = "secret";
  environment.values["LOCALAPPDATA"] = "/somewhere";
  ASSERT_TRUE(initialize_runtime(inputs_for(dev_executable)));

  const std::string root = dev_root().string();
  const std::map<std::string, std::string> expected = {
      {"HOME", (temp / "home").string()},
      {"XDG_DATA_HOME", data_home.string()},
      {"TEMP", root + "/cache/temp"},
      {"TMP", root + "/cache/temp"},
      {"TMPDIR", root + "/cache/temp"},
      {"LOCALAPPDATA", root + "/cache/local-appdata"},
      {"WEBVIEW2_USER_DATA_FOLDER", root + "/cache/webview"}};
  EXPECT_EQ(environment.values, expected);
}

TEST_F(RuntimeStart, writes_the_identity_and_the_resolved_paths_for_diagnosis) {
  const stdfs::path adb = place_adb(dev_executable.parent_path());
  ASSERT_TRUE(initialize_runtime(inputs_for(dev_executable)));
  const stdfs::path root = dev_root();

  EXPECT_EQ(read_file(root / "config/runtime-identity.json"), profile_text);
  // The profile text has no space or newline, so the identity file is a single compact line,
  // unlike the indented path file.
  EXPECT_EQ(profile_text.find_first_of(" \n"), std::string::npos);

  const std::string text = read_file(root / "logs/isolation-paths.json");
  // The second file carries the pid from the fixture's inputs in its name and holds the same text
  // as the first.
  EXPECT_EQ(read_file(root / "logs/isolation-paths-4242.json"), text);
  // The ordered variant keeps the keys as they stand in the file. The plain json type sorts them,
  // which would hide a change in the written order.
  const auto paths = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : paths.items())
    keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"adbExecutable", "adbRuntime", "cache", "config",
                                      "credentials", "instanceAddress", "logs", "pid", "webview"}));
  EXPECT_TRUE(paths["pid"].is_number_integer());
  EXPECT_EQ(paths["pid"], 4242);
  EXPECT_EQ(paths["adbExecutable"], adb.string());
  EXPECT_EQ(paths["adbRuntime"], (root / "adb").string());
  EXPECT_EQ(paths["webview"], (root / "cache/webview").string());
  EXPECT_EQ(paths["instanceAddress"], "127.0.0.1:45841");
  // Parsing and dumping again must give back the same bytes, which also rules out a trailing
  // newline.
  EXPECT_EQ(text, paths.dump(2)); // two-space indentation, nothing after the closing brace

  EXPECT_EQ(diagnostics.str(), "Kavro DEV config = " + (root / "config").string() +
                                   "\nKavro DEV credentials = " + (root / "credentials").string() +
                                   "\nKavro DEV cache = " + (root / "cache").string() +
                                   "\nKavro DEV logs = " + (root / "logs").string() + "\n");
}

// The old content is 4096 bytes of "x", so an append would leave an "x" in front and not the
// opening brace.
TEST_F(RuntimeStart, rewrites_the_diagnosis_files_of_an_earlier_start) {
  stdfs::create_directories(dev_root() / "logs");
  write_file(dev_root() / "logs/isolation-paths.json", std::string(4096, 'x'));
  ASSERT_TRUE(initialize_runtime(inputs_for(dev_executable)));
  EXPECT_EQ(read_file(dev_root() / "logs/isolation-paths.json").front(), '{');
}

// One arranged failure and its full error text. The arranging function gets the fixture as well as
// the inputs, because some failures lie in files or in the environment.
struct StartFailure {
  const char* name;
  // Breaks the start of the executable inside the checkout.
  void (*arrange)(RuntimeFixture& fixture, RuntimeInputs& inputs);
  std::string expected;
};

class RuntimeStartFailure : public RuntimeFixture,
                            public ::testing::WithParamInterface<StartFailure> {};

TEST_P(RuntimeStartFailure, stops_with_the_exact_text) {
  RuntimeInputs inputs = inputs_for(dev_executable);
  // Runs after the inputs are built, so a case can replace any of them or put something in the way
  // on disk before the start.
  GetParam().arrange(*this, inputs);
  const Status started = initialize_runtime(inputs);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, GetParam().expected);
}

// The wording belongs to the system's C library, so the expected text is asked for here and not
// written out.
std::string system_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

// Each case reaches one failure of the start through real files and inputs only.
INSTANTIATE_TEST_SUITE_P(
    Table, RuntimeStartFailure,
    ::testing::Values(
        StartFailure{"executable_path_unreadable",
                     [](RuntimeFixture&, RuntimeInputs& inputs) {
                       // The error is stored in the input itself, and the start has to pass its
                       // text on unchanged.
                       inputs.executable_path = fail("No such file or directory");
                     },
                     "No such file or directory"},
        StartFailure{"unexpected_identity",
                     [](RuntimeFixture&, RuntimeInputs& inputs) {
                       // Static because the inputs keep only a pointer to the profile, which is
                       // read after this lambda has returned.
                       static Profile other = expected_runtime_identity();
                       other.organization = "someone-else";
                       inputs.profile = &other;
                     },
                     std::string(kUnexpectedIdentity)},
        StartFailure{"no_data_folder_and_no_home",
                     [](RuntimeFixture& f, RuntimeInputs& inputs) {
                       // No adb is placed for the installed executable either, so this text also
                       // shows that the data folder is settled before the packaged adb is looked
                       // for.
                       f.environment.values.clear();
                       inputs.executable_path = f.installed_executable;
                     },
                     std::string(kDataFolderUnavailable)},
        StartFailure{
            "executable_without_a_folder",
            [](RuntimeFixture&, RuntimeInputs& inputs) { inputs.executable_path = "kavro"; },
            std::string(kInvalidExecutablePath)},
        StartFailure{"installed_without_packaged_adb",
                     [](RuntimeFixture& f, RuntimeInputs& inputs) {
                       inputs.executable_path = f.installed_executable;
                     },
                     std::string(kPackagedAdbMissing)},
        StartFailure{"endpoint_refuses",
                     [](RuntimeFixture&, RuntimeInputs& inputs) {
                       // Replaces the recording initialiser of the fixture; its error must reach
                       // the caller word for word.
                       inputs.initialize_adb_endpoint = [](const stdfs::path&,
                                                           const stdfs::path&) -> Status {
                         return fail("endpoint's own text");
                       };
                     },
                     "endpoint's own text"},
        StartFailure{"standard_folder_linked_outside_the_checkout",
                     [](RuntimeFixture& f, RuntimeInputs&) {
                       const stdfs::path root = f.checkout / ".dev/runtime/Kavro";
                       stdfs::create_directories(root);
                       stdfs::create_directories(f.temp / "elsewhere");
                       // The link has the name of a standard folder, so an existing entry is not
                       // accepted just because it leads to a folder; its target must lie inside as
                       // well.
                       stdfs::create_directory_symlink(f.temp / "elsewhere", root / "logs");
                     },
                     std::string(kAncestorOutside)},
        StartFailure{"installed_root_linked_outside_the_data_folder",
                     [](RuntimeFixture& f, RuntimeInputs& inputs) {
                       stdfs::create_directories(f.temp / "elsewhere");
                       // Here the root itself is the link: its path is inside the data folder and
                       // its target is not.
                       stdfs::create_directory_symlink(f.temp / "elsewhere", f.temp / "data/Kavro");
                       inputs.executable_path = f.installed_executable;
                     },
                     std::string(kAncestorOutside)},
        StartFailure{"standard_folder_taken_by_a_file",
                     [](RuntimeFixture& f, RuntimeInputs&) {
                       const stdfs::path root = f.checkout / ".dev/runtime/Kavro";
                       stdfs::create_directories(root);
                       // The folders below "cache" cannot be made under a file, which the system
                       // reports as ENOTDIR.
                       write_file(root / "cache", "not a folder");
                     },
                     system_text(ENOTDIR)},
        StartFailure{"identity_file_not_writable",
                     [](RuntimeFixture& f, RuntimeInputs&) {
                       // A folder in the place of the identity file makes opening it for writing
                       // fail with EISDIR, even for a user whom permissions would not stop.
                       stdfs::create_directories(f.checkout /
                                                 ".dev/runtime/Kavro/config/runtime-identity.json");
                     },
                     system_text(EISDIR)}),
    [](const auto& info) { return std::string(info.param.name); });

// Both starts use the fixture's one slot. The second must fail and leave the root of the first in
// place.
TEST_F(RuntimeStart, a_second_start_in_one_process_is_refused) {
  ASSERT_TRUE(initialize_runtime(inputs_for(dev_executable)));
  const Status again = initialize_runtime(inputs_for(dev_executable));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, kInitializedTwice);
  EXPECT_EQ(slot.root().value(), dev_root());
}

TEST_F(RuntimeStart, root_is_unset_before_start_up_and_then_stays_the_same) {
  // Asking before the start gives an error and not an empty path, so a caller cannot build paths
  // from nothing by mistake.
  ASSERT_FALSE(slot.root());
  EXPECT_EQ(slot.root().error().message, kRuntimeNotInitialized);
  ASSERT_TRUE(initialize_runtime(inputs_for(dev_executable)));
  EXPECT_EQ(slot.root().value(), dev_root());
  EXPECT_EQ(slot.root().value(), dev_root());
}

class EnsureDirWithinBase : public RuntimeFixture {};

// The answer depends on where a path really leads, not on its spelling. A link is caught through
// the nearest existing ancestor, while ".." behind a folder that does not exist yet shows only
// once the result is resolved. A relative path whose first component is missing has no ancestor to
// start from.
TEST_F(EnsureDirWithinBase, refuses_what_a_link_or_dot_dot_places_outside_the_base) {
  const stdfs::path base = temp / "base";
  stdfs::create_directories(base / "inside");
  stdfs::create_directories(temp / "outside");
  stdfs::create_directory_symlink(temp / "outside", base / "link");

  struct Case {
    stdfs::path path;
    std::string expected; // empty: created
  };
  const Case cases[] = {
      {base / "inside/a/b", ""},
      {base / "link/a", std::string(kAncestorOutside)},
      // The nearest existing ancestor is the base itself; only the created folder is outside.
      {base / "new/../../escaped", std::string(kDirectoryOutside)},
      {"relative/a", std::string(kNoExistingAncestor)},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path.string());
    const Status made = ensure_dir_within_base(path, base);
    if (expected.empty()) {
      EXPECT_TRUE(made);
      EXPECT_TRUE(stdfs::is_directory(path));
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().message, expected);
    }
  }
  // The path through the link must be refused before anything is created behind it. The "escaped"
  // path leads to a neighbour of this folder, so it does not affect the check.
  EXPECT_TRUE(stdfs::is_empty(temp / "outside"));
}

// Only gathers the inputs and starts nothing, so the process-wide slot is compared by address and
// not filled.
TEST(ProcessRuntimeInputs, read_this_process_and_the_build_definition) {
  const RuntimeInputs inputs = process_runtime_inputs({});
  ASSERT_TRUE(inputs.executable_path);
  // Compares the files themselves and not their paths, because /proc/self/exe is a link to the
  // running program.
  EXPECT_TRUE(stdfs::equivalent(*inputs.executable_path, "/proc/self/exe"));
  ASSERT_TRUE(inputs.development_checkout);
  EXPECT_EQ(*inputs.development_checkout, kavro::testing::source_dir());
  EXPECT_EQ(inputs.root_slot, &runtime_root_slot());
  EXPECT_EQ(inputs.pid, ::getpid());
  EXPECT_EQ(inputs.profile_text, built_in_runtime_profile_text());
}

// Changes the real environment of the test process, so the variable has a name of its own and is
// removed again.
TEST(ProcessEnvironment, sets_reads_and_removes_variables_of_this_process) {
  Environment& environment = process_environment();
  environment.set("KAVRO_TEST_VARIABLE", "value");
  EXPECT_EQ(environment.get("KAVRO_TEST_VARIABLE"), "value");
  environment.remove("KAVRO_TEST_VARIABLE");
  // A removed variable reads as nullopt, which differs from one that is set to an empty text.
  EXPECT_EQ(environment.get("KAVRO_TEST_VARIABLE"), std::nullopt);
}

} // namespace
} // namespace kavro::shell
