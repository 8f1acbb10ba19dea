// kavro-records: the AI document readers and writers from the command line, for checking
// documents by hand and from scripts.
//
//   kavro-records RECORD text|value pretty|compact|value|none    (the document on stdin)
//   kavro-records save-project-args                              (a command payload on stdin)
//   kavro-records fingerprint PROVIDER PROTOCOL MODEL RATIO DURATION   (a request on stdin)
//
// `text` reads the whole document with the text reader, `value` parses it first and uses the
// value reader. Prints exactly the written bytes and exits 0, or prints the error and exits 1.

#include "ai/records/ai_project.hpp"
#include "ai/records/document_json.hpp"
#include "ai/records/generic_video_config.hpp"
#include "ai/records/http_mapping.hpp"
#include "ai/records/image_mapping.hpp"
#include "ai/records/video_generation_request.hpp"
#include "ai/records/video_task.hpp"
#include "core/async/runtime_stop.hpp"
#include "core/json/reader.hpp"
#include "shell/commands/arguments.hpp"
#include "shell/commands/command_table.hpp"
#include "tests/peers/die_with_parent.hpp"

#include <charconv>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

using namespace kavro;
using namespace kavro::ai;

// Status 2 marks a wrong command line, so a script can tell it from a refused document, which
// gives 1. The text goes to stderr and leaves stdout empty.
int usage() {
  std::cerr << "usage: kavro-records RECORD text|value pretty|compact|value|none\n"
               "       kavro-records save-project-args\n"
               "       kavro-records fingerprint PROVIDER PROTOCOL MODEL RATIO DURATION\n";
  return 2;
}

// Writes by length and adds no newline, so output can be compared byte for byte, even if it
// contains a NUL.
int print(const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  return 0;
}

// The error goes to stdout, where the document would otherwise be, so callers must check the exit
// status before using the output.
int refuse(const Error& error) {
  std::cout << error.message << '\n';
  return 1;
}

// A video request has its own value converter. The other records get their value by parsing their
// own compact text; the dereference relies on that text being valid JSON.
template <json::Record T> json::Value value_form(const T& record) {
  if constexpr (std::same_as<T, VideoGenerationRequest>) {
    return video_generation_request_to_value(record);
  } else {
    return *json::parse(write_compact(record));
  }
}

template <json::Record T>
int run(std::string_view input, std::string_view source, std::string_view output) {
  // Result needs a starting state. Both known sources replace this one, and an unknown source
  // returns before it is read.
  Result<T> read = fail("unknown source");
  if (source == "text") {
    read = json::read_record<T>(input);
  } else if (source == "value") {
    auto value = json::parse(input);
    if (!value)
      return refuse(value.error());
    read = json::read_record<T>(*value);
  } else {
    return usage();
  }
  if (!read)
    return refuse(read.error());
  // The output word is looked at only after the document has been read, so a bad document with an
  // unknown output exits 1, not 2.
  if (output == "pretty")
    return print(write_pretty(*read));
  if (output == "compact")
    return print(write_compact(*read));
  if (output == "value")
    return print(json::write(value_form(*read), compact_document));
  // Checks reading alone: the exit status is the whole answer.
  if (output == "none")
    return 0;
  return usage();
}

int run_record(std::string_view name, std::string_view input, std::string_view source,
               std::string_view output) {
// The stringised type name is what the command line must match exactly, case included. Each use
// expands to an if that returns, so a name that matches none falls through to the usage text.
#define KAVRO_RECORD(R)                                                                            \
  if (name == #R)                                                                                  \
    return run<R>(input, source, output);
  KAVRO_RECORD(AiProject)
  KAVRO_RECORD(AiScene)
  KAVRO_RECORD(TimelineClip)
  KAVRO_RECORD(AssetRevision)
  KAVRO_RECORD(MusicSettings)
  KAVRO_RECORD(SubtitleSettings)
  KAVRO_RECORD(VideoTask)
  KAVRO_RECORD(VideoTicket)
  KAVRO_RECORD(GenericVideoConfig)
  KAVRO_RECORD(HttpMapping)
  KAVRO_RECORD(ImageMapping)
  KAVRO_RECORD(VideoGenerationRequest)
  KAVRO_RECORD(FileField)
#undef KAVRO_RECORD
  return usage();
}

// Reads the project as an argument of the ai_save_project command, through the shell's own command
// spec and argument reader, rather than as a bare document.
int save_project_args(const std::string& input) {
  const shell::CommandSpec* command = shell::find_command("ai_save_project");
  const shell::Payload payload = shell::Payload::json_text(input);
  shell::ArgumentReader reader(*command, payload);
  auto project = reader.read<AiProject>("project");
  if (!project)
    return refuse(project.error());
  return print(ai_project_to_json_string(std::move(*project)));
}

int fingerprint(std::string_view input, char** argv) {
  std::string_view duration_text(argv[6]);
  std::uint32_t duration = 0;
  // The whole argument must be a decimal number that fits 32 bits. "5s" stops at the s, so ptr is
  // short of the end; "-1", an empty text and 4294967296 set ec. All of these end in the usage
  // text.
  auto parsed = std::from_chars(duration_text.begin(), duration_text.end(), duration);
  if (parsed.ec != std::errc() || parsed.ptr != duration_text.end())
    return usage();
  auto value = json::parse(input);
  if (!value)
    return refuse(value.error());
  auto request = video_generation_request_from_value(std::move(*value));
  if (!request)
    return refuse(request.error());
  std::string key = video_service_key(argv[2], argv[3], argv[4]);
  // The first three arguments are folded into one service key, while ratio and duration go in
  // separately. Unlike the record output, this line ends with a newline.
  return print(video_input_fingerprint(key, *request, request->prompt, argv[5], duration) + "\n");
}

} // namespace

int main(int argc, char** argv) {
  kavro::peers::die_with_parent();
  const kavro::async::DefaultRuntimeStop stop_runtime;
  // Stdin is read to its end before the arguments are checked, so even a wrong command line waits
  // for the input to close.
  std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  if (argc == 2 && std::string_view(argv[1]) == "save-project-args")
    return save_project_args(input);
  if (argc == 7 && std::string_view(argv[1]) == "fingerprint")
    return fingerprint(input, argv);
  if (argc == 4)
    return run_record(argv[1], input, argv[2], argv[3]);
  return usage();
}
