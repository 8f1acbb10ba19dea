/*
 * Checks how protect and unprotect treat the key files on disk: which files they refuse, where the
 * default folder lies, and that simultaneous first uses settle on one key. The tests mostly seal
 * something to bring a key into being, change the store or the environment around it, and look at
 * both the result and the files left behind. Environment variables and the working folder belong
 * to the whole process, so guards restore them before the fixture deletes its folder.
 */
#include "platform/protect/protect.hpp"
#include "tests/platform/protect_fixture.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <latch>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kavro::platform::testing {
namespace {

namespace fs = std::filesystem;

// Owner for the cases that give a file away; it must differ from the user running the tests, which
// is root in those cases.
constexpr uid_t other_user = 65534;

// Everything a refused key file must still be afterwards: type, mode, owner, size and content.
std::string describe(const fs::path& path) {
  // lstat describes a link itself; stat would follow it and report the target's type and mode.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    return "absent";
  std::string text = std::to_string(info.st_mode) + " " + std::to_string(info.st_uid) + " " +
                     std::to_string(info.st_size) + " ";
  // The target's path stands in for the content, which also works when the link leads nowhere.
  if (S_ISLNK(info.st_mode))
    return text + fs::read_symlink(path).string();
  if (S_ISREG(info.st_mode))
    return text + read_file(path);
  // For a folder, type, mode, owner and size are all that is compared.
  return text;
}

// `damage` receives the path of a valid key that protect has just created, and turns it or its
// folder into something that must be refused.
struct UnsafeKeyCase {
  const char* name;
  bool needs_root; // giving a file away to another user
  std::function<void(const fs::path& key)> damage;
};

// The name also becomes the folder of the case's own key store, so names must be unique and free
// of slashes. A valid key is 32 bytes long, so 31 and 33 miss it by one on either side.
const UnsafeKeyCase unsafe_key_cases[] = {
    {"group may read the key", false, [](const fs::path& key) { ::chmod(key.c_str(), 0640); }},
    {"others may read the key", false, [](const fs::path& key) { ::chmod(key.c_str(), 0604); }},
    {"group may write the key", false, [](const fs::path& key) { ::chmod(key.c_str(), 0620); }},
    {"key owned by another user", true,
     [](const fs::path& key) { ASSERT_EQ(::chown(key.c_str(), other_user, -1), 0); }},
    {"key is a link to a valid key", false,
     [](const fs::path& key) {
       // The relative target resolves in the link's own folder and leads to the unchanged key.
       // Content, mode and owner are therefore still right, and only being a link can cause the
       // refusal.
       fs::rename(key, key.parent_path() / "real.key");
       fs::create_symlink("real.key", key);
     }},
    {"key is a dangling link", false,
     [](const fs::path& key) {
       // create_symlink fails on a name that exists, so the key has to go first.
       fs::remove(key);
       fs::create_symlink(key.parent_path().parent_path() / "planted.key", key);
     }},
    {"key is cut short", false, [](const fs::path& key) { fs::resize_file(key, 31); }},
    {"key is too long", false, [](const fs::path& key) { fs::resize_file(key, 33); }},
    {"key is a folder", false,
     [](const fs::path& key) {
       fs::remove(key);
       fs::create_directory(key);
     }},
    {"others may write the folder", false,
     [](const fs::path& key) { ::chmod(key.parent_path().c_str(), 0703); }},
    {"folder owned by another user", true,
     [](const fs::path& key) { ASSERT_EQ(::chown(key.parent_path().c_str(), other_user, -1), 0); }},
};

// Each case runs in a fresh store per scope: create the key, damage it, then expect both opening
// and sealing to fail. Comparing the description before and after shows that neither call
// repaired, replaced or removed the damaged key.
TEST_F(ProtectTest, refuses_unsafe_key_store_and_leaves_it_alone) {
  for (const auto scope : both_scopes) {
    for (const auto& unsafe : unsafe_key_cases) {
      SCOPED_TRACE(::testing::Message() << scope_name(scope) << ": " << unsafe.name);
      // Giving a file to another user needs root, so without it those cases are skipped.
      if (unsafe.needs_root && ::geteuid() != 0)
        continue;
      const auto options = options_in(root_ / unsafe.name);
      // Creates the key and proves the store worked, so that the later failures come from the
      // damage alone.
      const auto blob = protect(bytes_of("secret"), scope, failure_text, options);
      ASSERT_TRUE(blob.has_value());
      const auto key = key_file(options, scope);
      unsafe.damage(key);
      // Taken after the damage, since the damaged state is what must survive the two calls.
      const std::string before = describe(key);

      EXPECT_TRUE(failed_with(unprotect(*blob, scope, failure_text, options), failure_text));
      EXPECT_TRUE(
          failed_with(protect(bytes_of("more"), scope, failure_text, options), failure_text));
      EXPECT_EQ(describe(key), before);
      EXPECT_FALSE(fs::exists(root_ / "planted.key"));
    }
  }
}

// Sets the variables for the test and puts the old values back afterwards.
class EnvironmentGuard {
public:
  // Construction only records the current values; the test changes them through set().
  explicit EnvironmentGuard(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      const char* value = std::getenv(name);
      // The value is copied because a later setenv or unsetenv may invalidate the pointer from
      // getenv. No value means the variable was unset, which differs from set but empty.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  EnvironmentGuard(const EnvironmentGuard&) = delete;
  EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;
  ~EnvironmentGuard() {
    for (const auto& [name, value] : saved_)
      set(name, value);
  }

  // No value removes the variable, while an empty string leaves it set to nothing; the folder test
  // needs both.
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class WorkingFolderGuard {
public:
  explicit WorkingFolderGuard(const fs::path& folder) : saved_(fs::current_path()) {
    fs::current_path(folder);
  }
  WorkingFolderGuard(const WorkingFolderGuard&) = delete;
  WorkingFolderGuard& operator=(const WorkingFolderGuard&) = delete;
  // Runs before TearDown, so the process has left the test's folder by the time it is deleted.
  ~WorkingFolderGuard() { fs::current_path(saved_); }

private:
  fs::path saved_;
};

// An absolute XDG_CONFIG_HOME wins. Unset, empty or relative, it gives way to .config below HOME:
// "relative/xdg" with an absolute home leads to home/.config/kavro. With no absolute path in
// either, protection must fail.
TEST_F(ProtectTest, default_key_folder_follows_the_user_configuration_folder) {
  const std::string xdg = (root_ / "xdg").string();
  const std::string home = (root_ / "home").string();
  const struct {
    const char* name;
    std::optional<std::string> xdg_config_home;
    std::optional<std::string> home;
    std::optional<fs::path> folder; // none: protection must fail
  } cases[] = {
      {"configuration home set", xdg, home, root_ / "xdg/kavro"},
      {"configuration home unset", std::nullopt, home, root_ / "home/.config/kavro"},
      {"configuration home empty", "", home, root_ / "home/.config/kavro"},
      {"configuration home relative", "relative/xdg", home, root_ / "home/.config/kavro"},
      {"home relative", std::nullopt, "relative/home", std::nullopt},
      {"neither set", std::nullopt, std::nullopt, std::nullopt},
  };
  const EnvironmentGuard guard{"XDG_CONFIG_HOME", "HOME"};
  // A relative value wrongly taken would land below the working folder: keep that in the test's.
  const WorkingFolderGuard working_folder(root_);
  // Only the machine identity is redirected; the key folders keep their defaults and so depend on
  // the environment.
  ProtectOptions defaults;
  defaults.machine_id_path = options_.machine_id_path;
  for (const auto& layout : cases) {
    SCOPED_TRACE(layout.name);
    // Set anew for each case, so a folder remembered from an earlier case would fail the checks
    // below.
    EnvironmentGuard::set("XDG_CONFIG_HOME", layout.xdg_config_home);
    EnvironmentGuard::set("HOME", layout.home);
    for (const auto scope : both_scopes) {
      const auto blob = protect(bytes_of("secret"), scope, failure_text, defaults);
      if (!layout.folder) {
        EXPECT_TRUE(failed_with(blob, failure_text)) << scope_name(scope);
        continue;
      }
      ASSERT_TRUE(blob.has_value()) << scope_name(scope);
      EXPECT_TRUE(unprotect(*blob, scope, failure_text, defaults).has_value());
    }
    if (layout.folder) {
      // By default both scopes share one folder, and only the file names keep their keys apart.
      EXPECT_TRUE(fs::is_regular_file(*layout.folder / "user.key"));
      EXPECT_TRUE(fs::is_regular_file(*layout.folder / "machine.key"));
    }
    // Several cases expect the same folder; a key left over from one would let the next pass
    // without creating its own.
    fs::remove_all(root_ / "xdg");
    fs::remove_all(root_ / "home");
    EXPECT_FALSE(fs::exists(root_ / "relative"));
  }
}

// After a racing first use every blob opens with the one key left, and nothing else is left.
void expect_one_key(const ProtectOptions& options, ProtectScope scope,
                    const std::vector<std::vector<std::uint8_t>>& blobs) {
  SCOPED_TRACE(scope_name(scope));
  // Had two racers kept different keys, the blobs of one would not open with the key that
  // remained. An empty blob, left where sealing failed, is caught here too.
  for (const auto& blob : blobs) {
    const auto opened = unprotect(blob, scope, failure_text, options);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, bytes_of("racing secret"));
  }
  const auto folder =
      scope == ProtectScope::User ? options.user_key_folder : options.machine_key_folder;
  // The one entry is the key itself; a leftover temporary file would raise the count.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 1);
}

// Even threads seal for the user and odd ones for the machine, so both first uses race at once.
// Thread 5, for example, takes the machine scope and writes slot 2 of its list.
TEST_F(ProtectTest, threads_racing_on_first_use_share_one_key) {
  constexpr int per_scope = 8;
  // The count must equal the number of threads, or they would wait forever.
  std::latch start(2 * per_scope);
  std::vector<std::vector<std::uint8_t>> blobs[2];
  // Sized before the threads start: each then writes only its own slot, which needs no lock.
  for (auto& list : blobs)
    list.resize(per_scope);
  {
    // The enclosing block ends by joining the threads, so the blobs are complete before they are
    // read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 2 * per_scope; ++i) {
      threads.emplace_back([&, i] {
        const auto scope = both_scopes[i % 2];
        start.arrive_and_wait();
        auto blob = protect(bytes_of("racing secret"), scope, failure_text, options_);
        if (blob)
          blobs[i % 2][i / 2] = std::move(*blob);
      });
    }
  }
  for (int s = 0; s < 2; ++s)
    expect_one_key(options_, both_scopes[s], blobs[s]);
}

TEST_F(ProtectTest, processes_racing_on_first_use_share_one_key) {
  constexpr int children = 6;
  int start[2];
  // The pipe is a starting gate: nothing is written to it, and a child's read returns only once no
  // process holds the write end.
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < children; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child closes its inherited copy of the write end first; otherwise its own read would
    // never see the end of the pipe.
    if (pid == 0) {
      ::close(start[1]);
      char ignored = 0;
      // Every child is released at once when the parent closes its end.
      (void)::read(start[0], &ignored, 1);
      // The exit status carries the result to the parent. Leaving through _exit keeps the child
      // from running the rest of the test and TearDown, which would delete the folder under its
      // siblings.
      bool ok = true;
      for (const auto scope : both_scopes) {
        const auto blob = protect(bytes_of("racing secret"), scope, failure_text, options_);
        ok = ok && blob.has_value();
        if (blob) {
          // Child memory is not shared with the parent, so the blob travels in a file named after
          // child and scope. It lies outside the key folders, whose entries are counted later.
          write_file(root_ / (std::to_string(i) + scope_name(scope)),
                     std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()));
        }
      }
      ::_exit(ok ? 0 : 1);
    }
    pids.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);
  // All children must have ended before their files are read. WIFEXITED also turns a child killed
  // by a signal into a failure.
  for (const pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (const auto scope : both_scopes) {
    std::vector<std::vector<std::uint8_t>> blobs;
    for (int i = 0; i < children; ++i) {
      // A file a child never wrote reads as an empty blob, which then fails to open.
      blobs.push_back(bytes_of(read_file(root_ / (std::to_string(i) + scope_name(scope)))));
    }
    expect_one_key(options_, scope, blobs);
  }
}

} // namespace
} // namespace kavro::platform::testing
