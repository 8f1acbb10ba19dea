// "shell,v2,...:COMMAND" (stdout, stderr and the exit status in framed packets) and the legacy
// "shell:COMMAND" (one raw byte stream, no exit status). The command runs on a worker thread so
// that it may wait; its output goes back to the stream on the phone's I/O thread.

#include "tests/peers/phonesim/packet.hpp"
#include "tests/peers/phonesim/phone.hpp"
#include "tests/peers/phonesim/services.hpp"
#include "tests/peers/phonesim/shell_words.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

namespace kavro::phonesim {
namespace {

constexpr std::string_view kShellName = "/system/bin/sh";
constexpr std::string_view kNotFound = "{}: {}: inaccessible or not found\n";
constexpr int kNotFoundStatus = 127;
constexpr int kSyntaxErrorStatus = 1;
// Length of one wait in the stall loop, not a limit: run_job starts another until the job is
// cancelled.
constexpr auto kStallStep = std::chrono::hours(1);

// Shell protocol v2 packet ids.
constexpr char kIdStdout = 1;
constexpr char kIdStderr = 2;
constexpr char kIdExit = 3;

// Carries a command's output from its worker thread to the stream.
class ShellOutput {
public:
  // Takes the stream as a shared pointer but keeps it weak, as it does the transport, so a command
  // that runs on does not hold either alive. Posted work that finds its target gone does nothing.
  ShellOutput(asio::any_io_executor executor, const std::shared_ptr<Stream>& stream,
              std::weak_ptr<Transport> transport, bool v2)
      : executor_(std::move(executor)), stream_(stream), transport_(std::move(transport)), v2_(v2) {
  }

  void out(std::string_view text) { post_packet(kIdStdout, std::string(text)); }
  void err(std::string_view text) { post_packet(kIdStderr, std::string(text)); }

  // Called from the worker after the command's output, so the close is queued behind those packets
  // on the same executor and the host can read them first. The legacy form gets no status, just
  // the close.
  void exit(int status) {
    if (v2_) {
      // One byte carries the status, so 256 arrives as 0 and -1 as 255.
      post_packet(kIdExit, std::string(1, static_cast<char>(status & 0xff)));
    }
    asio::post(executor_, [stream = stream_] {
      if (auto open = stream.lock()) {
        open->close();
      }
    });
  }

  void drop_connection() {
    asio::post(executor_, [transport = transport_] {
      if (auto open = transport.lock()) {
        open->drop();
      }
    });
  }

private:
  // In v2 a packet is the id, a four-byte length and the data: out("hi") becomes seven bytes, 1,
  // the length 2, then "hi". The legacy form sends the two bytes alone, so stdout and stderr mix
  // there. Empty text sends nothing in either form.
  void post_packet(char id, std::string data) {
    if (data.empty() && id != kIdExit) {
      return;
    }
    std::string bytes;
    if (v2_) {
      bytes.push_back(id);
      append_u32(bytes, static_cast<std::uint32_t>(data.size()));
    }
    bytes += data;
    asio::post(executor_, [stream = stream_, bytes = std::move(bytes)] {
      if (auto open = stream.lock()) {
        open->write(bytes);
      }
    });
  }

  asio::any_io_executor executor_;
  std::weak_ptr<Stream> stream_;
  std::weak_ptr<Transport> transport_;
  bool v2_;
};

// What a command handler sees of its job. It holds references to objects of the worker's call, so
// a handler must not keep it after returning.
class JobIo final : public CommandIo {
public:
  JobIo(Device& device, ShellWords& words, ShellOutput& output, Cancellation& cancellation)
      : device_(device), words_(words), output_(output), cancellation_(cancellation) {}

  [[nodiscard]] const std::vector<std::string>& args() const override { return words_.args; }
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& env() const override {
    return words_.env;
  }
  void out(std::string_view text) override { output_.out(text); }
  void err(std::string_view text) override { output_.err(text); }
  bool wait_for(std::chrono::milliseconds duration) override {
    return cancellation_.wait_for(duration);
  }
  [[nodiscard]] bool cancelled() const override { return cancellation_.cancelled(); }
  Device& device() override { return device_; }

private:
  Device& device_;
  ShellWords& words_;
  ShellOutput& output_;
  Cancellation& cancellation_;
};

// The status comes from the handler, except for lines that never reach one. A line that does not
// split gives 1 and an unknown command 127, both with a message on stderr. A blank line, or one of
// assignments alone such as "A=1", gives 0.
int run_command(Phone& phone, Result<ShellWords>& words, ShellOutput& output,
                Cancellation& cancellation) {
  if (!words) {
    output.err(fmt::format("{}: {}\n", kShellName, words.error().message));
    return kSyntaxErrorStatus;
  }
  if (words->args.empty()) {
    return 0;
  }
  const auto handler = phone.commands.find(words->args.front());
  if (!handler) {
    output.err(fmt::format(fmt::runtime(kNotFound), kShellName, words->args.front()));
    return kNotFoundStatus;
  }
  JobIo io(*phone.device, *words, output, cancellation);
  return (*handler)(io);
}

// What the worker thread does with one command line; returns without an exit status when the
// caller went away, or the fault takes the connection down.
void run_job(Phone& phone, Result<ShellWords>& words, const std::optional<Fault>& fault,
             ShellOutput& output, Cancellation& cancellation) {
  if (fault) {
    // The delay comes before the drop or stall, so a fault may combine them. A false wait means
    // the job was cancelled, and nobody is left to answer.
    if (fault->delay.count() > 0 && !cancellation.wait_for(fault->delay)) {
      return;
    }
    if (fault->drop) {
      output.drop_connection();
      return;
    }
    if (fault->stall) {
      while (cancellation.wait_for(kStallStep)) {
      }
      return;
    }
  }
  int status = run_command(phone, words, output, cancellation);
  // A handler may have returned just because its wait was cut short, so its status is not
  // reported.
  if (cancellation.cancelled()) {
    return;
  }
  // The handler has already run: its output and effects stand, and just the reported status is
  // replaced.
  if (fault && fault->exit_code) {
    status = *fault->exit_code;
  }
  output.exit(status);
}

void start_shell(Phone& phone, const std::shared_ptr<Stream>& stream, Transport& transport, bool v2,
                 const std::string& line) {
  // Split before the worker starts, so the line is recorded and its fault taken in the order the
  // streams open. A syntax error is carried into the job, which reports it as command output.
  auto words = split_shell_words(line);
  phone.note([&](Record& record) {
    record.shell.push_back(words ? ShellLine{line, words->env, words->args, v2}
                                 : ShellLine{line, {}, {}, v2});
  });
  // Faults are matched on the arguments without leading assignments: "A=1 ls" is looked up as
  // "ls". A line that does not split takes no fault.
  const auto fault = words ? phone.knobs.take_shell(join_words(words->args)) : std::nullopt;
  auto output =
      std::make_shared<ShellOutput>(transport.executor(), stream, transport.weak_from_this(), v2);
  // Standard input is not emulated: payloads are acknowledged and dropped.
  const auto cancellation = phone.workers.spawn(
      [&phone, words = std::move(words), fault, output](Cancellation& cancellation) mutable {
        // The job shares ownership of the output and owns the words, but refers to the phone,
        // which must outlive it.
        run_job(phone, words, fault, *output, cancellation);
      });
  // Closing the stream cancels the job, which ends its waits, including an endless stall.
  stream->on_closed = [cancellation] { cancellation->cancel(); };
}

} // namespace

std::optional<ServiceStart> shell_service(Phone& phone, std::string_view service) {
  // The first colon ends the options; later ones belong to the command, so "shell:echo a:b" runs
  // "echo a:b".
  const auto colon = service.find(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  // Options between "shell" and the colon, comma-separated: "v2", "raw", "pty", "TERM=...".
  bool v2 = false;
  // Skips the five letters of "shell", which the dispatcher has already checked.
  std::string_view options = service.substr(5, colon - 5);
  while (!options.empty()) {
    options.remove_prefix(options.front() == ',' ? 1 : 0);
    const auto comma = options.find(',');
    v2 = v2 || options.substr(0, comma) == "v2";
    // The comma stays at the front for the next turn to strip. With ",v2,raw" the first turn reads
    // "v2" and leaves ",raw"; the second reads "raw" and ends.
    options = comma == std::string_view::npos ? std::string_view{} : options.substr(comma);
  }
  return [&phone, v2, line = std::string(service.substr(colon + 1))](
             const std::shared_ptr<Stream>& stream, Transport& transport) {
    start_shell(phone, stream, transport, v2, line);
  };
}

} // namespace kavro::phonesim
