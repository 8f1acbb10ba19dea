#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavro::phonesim {

// One shell command line as it reached the phone, and the words the phone's shell made of it.
struct ShellLine {
  std::string line;
  std::vector<std::pair<std::string, std::string>> env; // leading NAME=value words
  std::vector<std::string> args;                        // empty when the line did not parse
  bool v2 = false;                                      // shell protocol v2 or the legacy stream
};

// Uploads up to this size are recorded whole; larger ones by size and digest only, so that a
// large push costs the phone neither a second copy of its bytes nor the time to make it.
inline constexpr std::size_t kRecordedUploadLimit = 1024 * 1024;

// One request of the file sync service ("STAT", "STA2", "LST2", "LIST", "LIS2", "SEND", "RECV").
struct FileOp {
  std::string op;
  std::string path;
  std::uint32_t mode = 0; // SEND only: the mode the host gave
  std::string content;    // SEND only: the bytes received, when at most kRecordedUploadLimit
  bool ok = true;         // false when the phone answered FAIL
  std::uint64_t size = 0; // SEND only: how many bytes were received
  std::string sha256{};   // SEND only: their SHA-256, in lowercase hex
};

// One accepted `input` command: "tap", "swipe", "text", "keyevent" and its operands.
struct InputCommand {
  std::string verb;
  std::vector<std::string> args;
};

// One `am broadcast`: its action, its data URI as given and, for a "file://" URI, the phone path
// it names once its percent escapes are decoded (empty when it names none).
struct Broadcast {
  std::string action;
  std::string uri;
  std::string path;
};

// One streamed install (`cmd package install`): the user it named, how many bytes came, their
// SHA-256 in lowercase hex and the package manager's answer line.
struct InstallRecord {
  std::optional<std::uint32_t> user;
  std::uint64_t size = 0;
  std::string sha256;
  std::string answer;
};

// Everything the phone received, in the order it arrived.
struct Record {
  std::vector<std::string> services; // every OPEN, verbatim
  std::vector<ShellLine> shell;
  std::vector<FileOp> files;
  std::vector<InputCommand> inputs;
  std::vector<Broadcast> broadcasts;
  std::vector<InstallRecord> installs;
  int connections = 0;                   // transport connections accepted
  std::vector<std::string> offered_keys; // AUTH RSAPUBLICKEY lines, in arrival order
};

} // namespace kavro::phonesim
