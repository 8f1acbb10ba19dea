#pragma once

// A link extractor folder of the test's own: a `python` that notes its process id in python.pid
// and runs the system's interpreter as that process, and entry scripts that answer by the mode
// named in the link (https://fake.test/<mode>), recording how they were started (arguments,
// working folder, environment, standard input, their home folder and process id) in record.json
// beside them. Its manifest lists every file it holds.

#include "core/crypto.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "download/extract/detail/extractor_process.hpp"
#include "tests/support/temp_folder.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace kavro::download::testing {

// Modes: "ok" (a result with one format), "newline" (the reply and a line feed), "logline" (a
// log line before the reply), "exact" (a reply of exactly 8,000,000 bytes), "over" (8,000,001),
// "noresult", "exit1" (ok true but exit code 1), "blocked", "numbercode", "sleep" (never
// answers), "thumb:<link>" (a result naming that thumbnail), "mainfails" (only the public script
// answers), "login" (the main script refuses for good), "bothfail" (the public script answers too
// much); any other mode fails plainly.
inline constexpr std::string_view kFakeEntryScript = R"py(
import json, os, sys
request = sys.stdin.buffer.read()
home = os.environ.get("HOME", "")
record = {
    "argv": sys.argv, "cwd": os.getcwd(), "stdin": request.decode("utf-8", "replace"),
    "flags": {"isolated": sys.flags.isolated, "dont_write_bytecode": sys.flags.dont_write_bytecode},
    "env": {name: os.environ.get(name) for name in (
        "PYTHONPATH", "PYTHONHOME", "APPDATA", "HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME")},
    "homeMode": oct(os.stat(home).st_mode & 0o777) if home else None,
    "homeEntries": sorted(os.listdir(home)) if home else None,
    "pid": os.getpid(),
    "nice": os.nice(0),
}
with open("record.json", "w") as out:
    json.dump(record, out)
mode = json.loads(request)["url"].split("/", 3)[3]
def answer(text, code=0):
    sys.stdout.write(text)
    sys.stdout.flush()
    sys.exit(code)
result = {"title": "fake " + mode, "formats": [{"url": "https://media.test/fake.mp4", "height": 720}]}
if mode == "ok":
    answer(json.dumps({"ok": True, "result": result}))
if mode == "newline":
    answer(json.dumps({"ok": True, "result": result}) + "\n")
if mode == "logline":
    answer("[generic] extracting\n" + json.dumps({"ok": True, "result": result}))
if mode in ("exact", "over"):
    head = '{"ok":true,"result":"'
    size = 8000000 + (1 if mode == "over" else 0)
    answer(head + "x" * (size - len(head) - 2) + '"}')
if mode == "noresult":
    answer('{"ok":true}')
if mode == "exit1":
    answer('{"ok":true,"errorCode":"LOGIN_REQUIRED"}', 1)
if mode == "blocked":
    answer('{"ok":false,"errorCode":"URL_BLOCKED","reason":"x"}', 1)
if mode == "numbercode":
    answer('{"ok":false,"errorCode":5,"errorLayer":"engine","reason":"原因"}', 1)
if mode == "sleep":
    import time
    time.sleep(600)
main = os.path.basename(sys.argv[0]) == "kavro_extract.py"
if mode == "mainfails" and not main:
    answer(json.dumps({"ok": True, "result": result}))
if mode == "login" and main:
    answer('{"ok":false,"errorCode":"LOGIN_REQUIRED"}', 1)
if mode == "bothfail" and not main:
    answer("x" * 8000001)
if mode.startswith("thumb:"):
    result["thumbnailUrl"] = mode[len("thumb:"):]
    answer(json.dumps({"ok": True, "result": result}))
answer('{"ok":false,"errorCode":"EXTRACTOR_FAILED","reason":"fake failure"}', 1)
)py";

// The process is gone, or has ended and only waits to be reaped.
inline bool extractor_child_ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line))
    return true;
  const auto close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

class FakeExtractorFolder {
public:
  explicit FakeExtractorFolder(const std::filesystem::path& program_folder)
      : folder_(program_folder / "vendor" / "media-extractor") {
    std::filesystem::create_directories(folder_);
    // The id is noted before the interpreter starts, which a busy machine may take seconds for.
    kavro::testing::write_file(folder_ / "python",
                               "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/python.pid\"\n"
                               "exec /usr/bin/python3 \"$@\"\n");
    ::chmod((folder_ / "python").c_str(), 0755);
    kavro::testing::write_file(folder_ / std::string(kExtractScript), kFakeEntryScript);
    kavro::testing::write_file(folder_ / std::string(kPublicScript), kFakeEntryScript);
    std::filesystem::create_directories(folder_ / "engine");
    kavro::testing::write_file(folder_ / "engine/module.py", "");
  }

  const std::filesystem::path& folder() const { return folder_; }

  // The manifest of the files in the folder now (what a run notes left out).
  std::string manifest() const {
    json::Value files = json::Value::object();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_)) {
      const auto name = entry.path().filename();
      if (!entry.is_regular_file() || name == "record.json" || name == "python.pid")
        continue;
      files[std::filesystem::relative(entry.path(), folder_).generic_string()] =
          crypto::sha256_hex(kavro::testing::read_file(entry.path()));
    }
    json::Value manifest = json::Value::object();
    manifest["engine"] = "fake";
    manifest["files"] = files;
    return json::write_compact(manifest);
  }

  // The process id of the last run's interpreter; 0 when none started.
  int started_pid() const {
    const std::string text = kavro::testing::read_file(folder_ / "python.pid");
    return text.empty() ? 0 : std::stoi(text);
  }

  json::Value record() const {
    auto read = json::parse(kavro::testing::read_file(folder_ / "record.json"));
    return read ? *read : json::Value();
  }

private:
  std::filesystem::path folder_;
};

} // namespace kavro::download::testing
