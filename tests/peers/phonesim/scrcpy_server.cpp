// The emulated server's life: the launch line read and checked, the listing, or the abstract
// socket with its streams until the host's adb shell goes away or every stream has closed.

#include "tests/peers/phonesim/scrcpy_server.hpp"

#include "tests/peers/phonesim/scrcpy_control.hpp"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

namespace kavro::phonesim::scrcpy {
namespace {

// How often a running server looks at its stop and finish conditions; a stop takes about this long
// to be noticed.
constexpr auto kPollStep = std::chrono::milliseconds(10);
// The exit status when the caller went away, as opposed to 1 for a stopped server and 0 for one
// whose streams all ended.
constexpr int kKilledStatus = 137;

enum class Role { video, audio, control };

// One connection of a running server, writable from the test's thread as well. Writes are
// serialised; shutting it down needs only the descriptor, so it never waits for a stuck write.
struct Connection {
  explicit Connection(int descriptor) : fd(descriptor) {}
  bool control = false;
  bool autosync = false;

  // Holds write_mutex for the whole message, so an acknowledgement and a message from the test's
  // thread cannot mix their bytes. descriptor() lets go of fd_mutex before the send starts, which
  // is what lets shutdown() in while a send is blocked.
  bool write(std::string_view bytes) {
    const std::lock_guard writing(write_mutex);
    const int target = descriptor();
    return target >= 0 && write_all_fd(target, bytes);
  }
  void shutdown() {
    const std::lock_guard lock(fd_mutex);
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  // Before the descriptor is closed.
  void forget() {
    // Waits for a write in progress, then makes later writes return false. Without this, a thread
    // still holding the connection could write to a descriptor number that has since been reused.
    // Where both locks are held, write_mutex comes first.
    const std::lock_guard writing(write_mutex);
    const std::lock_guard lock(fd_mutex);
    fd = -1;
  }
  int descriptor() {
    const std::lock_guard lock(fd_mutex);
    return fd;
  }

private:
  std::mutex write_mutex;
  std::mutex fd_mutex;
  // Not owned: the UniqueFd in serve() closes it. -1 once forgotten.
  int fd;
};

// One running server (one app_process line).
struct Instance {
  std::string scid;
  std::map<std::string, std::string> options;
  // The wanted streams in the fixed order video, audio, control. Connections do not say what they
  // are for; the order in which they are accepted decides.
  std::vector<Role> roles;
  std::size_t launch = 0;       // index in the record
  std::uint64_t generation = 0; // of the record the index belongs to
  // Guarded by the state's mutex.
  std::size_t next_role = 0;
  // Counts refused connections too, since the connection faults go by attempt, while next_role
  // moves only when a stream is served.
  int attempts = 0;
  int open_streams = 0;
  // Set by stop_running(), by a live video's exit_after, or by run() on its way out; never
  // cleared.
  bool stopped = false;
  std::vector<std::shared_ptr<Connection>> connections;

  // Only the exact word "true" counts as true, so "1" is false; the fallback applies only to an
  // absent option.
  [[nodiscard]] bool option(const std::string& name, bool fallback) const {
    const auto it = options.find(name);
    return it == options.end() ? fallback : it->second == "true";
  }
  // A raw stream carries nothing but the codec's bytes: no dummy byte, no meta data.
  [[nodiscard]] bool header_option(const std::string& name) const {
    // An explicit option wins over raw_stream: with raw_stream=true and send_dummy_byte=true the
    // dummy byte is still sent.
    return option(name, !option("raw_stream", false));
  }
  [[nodiscard]] bool finished() const { return next_role == roles.size() && open_streams == 0; }
};

// Blocks until the host side closes the connection, without reading what it sends.
void hold_until_closed(int fd) {
  // Data is not among the watched events, so unread bytes do not wake the poll; they stay in the
  // socket as they would with a hung server.
  pollfd watched{fd, POLLRDHUP, 0};
  while (true) {
    const int ready = ::poll(&watched, 1, -1);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0 || (watched.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
      return;
    }
  }
}

// Reads and drops what the host sends until it closes.
void drain_until_closed(int fd) {
  char buffer[4096];
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
}

} // namespace

struct ScrcpyServer::State {
  // Guards everything below and the changing part of each Instance. `changed` is notified after
  // changes to any of it, for tests waiting on the record and for held streams.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  ServerConfig config;
  ServerRecord record;
  std::uint64_t generation = 0; // raised when the test clears the record
  std::vector<std::shared_ptr<Instance>> instances;

  // The edit runs under the mutex, which is not recursive, so it must not call note() or anything
  // else that locks the state. Waiters are notified once the lock is free.
  template <class Edit> void note(Edit edit) {
    {
      const std::lock_guard lock(mutex);
      edit(record);
    }
    changed.notify_all();
  }

  int run(CommandIo& io);
  void serve(const std::shared_ptr<Instance>& instance, UniqueFd fd);
  void serve_control(Instance& instance, const std::shared_ptr<Connection>& connection);
  void serve_live_video(Instance& instance, Connection& connection, const LiveVideo& live);
  // Waits while the test holds back unit `index`, moving `start` on by the time held so that the
  // stream goes on at its rate rather than in a burst; false once the server has stopped.
  bool wait_while_held(const Instance& instance, std::size_t index,
                       std::chrono::steady_clock::time_point& start);
  void acknowledge(Connection& connection, std::uint64_t sequence, AckMode mode);
};

namespace {

// Why a launch line is refused, or nothing.
std::optional<std::string> refusal(CommandIo& io) {
  const auto& args = io.args();
  const auto& env = io.env();
  const bool classpath = std::any_of(env.begin(), env.end(), [](const auto& entry) {
    return entry.first == "CLASSPATH" && entry.second == kJarPath;
  });
  const auto jar = io.device().files().stat(kJarPath);
  // A missing file, a directory and an empty file all count as no jar. args[2] is guarded because
  // the word count is checked only afterwards.
  if (!classpath || !jar || jar->directory || jar->size == 0) {
    return fmt::format("Error: Could not find or load main class {}\n",
                       args.size() > 2 ? args[2] : "");
  }
  if (args.size() < 4 || args[1] != "/" || args[2] != kMainClass) {
    return std::string("Error: no main class given\n");
  }
  if (args[3] != kVersion) {
    return fmt::format("[server] ERROR: The server version ({}) does not match the client ({})\n",
                       kVersion, args[3]);
  }
  for (std::size_t i = 4; i < args.size(); ++i) {
    // Only the shape is checked: "max_fps" is refused, while "max_fps=" and unknown names pass.
    if (args[i].find('=') == std::string::npos) {
      return fmt::format("[server] ERROR: Invalid key=value pair: \"{}\"\n", args[i]);
    }
  }
  return std::nullopt;
}

} // namespace

// Lives as long as the emulated shell command: records the launch, leaves early on a refusal, a
// listing or a configured failure, else opens the abstract socket and polls until something ends
// it. The streams themselves run in serve() on the phone's handler threads and share only the
// Instance.
int ScrcpyServer::State::run(CommandIo& io) {
  const auto& args = io.args();
  auto instance = std::make_shared<Instance>();
  for (std::size_t i = 4; i < args.size(); ++i) {
    // Splits at the first '=', so "video_codec_options=i-frame-interval=2" keeps
    // "i-frame-interval=2" as its value.
    const auto equals = args[i].find('=');
    if (equals != std::string::npos) {
      instance->options[args[i].substr(0, equals)] = args[i].substr(equals + 1);
    }
  }
  ServerConfig config;
  // Recorded before any check, so refused launches appear as well. The configuration is copied in
  // the same step; later changes do not affect this launch's startup, but each connection takes a
  // fresh copy.
  note([&](ServerRecord& record) {
    instance->launch = record.launches.size();
    instance->generation = generation;
    record.launches.push_back(Launch{{args.begin() + 1, args.end()}, instance->options, {}});
    config = this->config;
  });
  auto finish = [&](int status) {
    note([&](ServerRecord& record) {
      // After clear_record() the index may point past the end or at another launch, so the exit
      // status is dropped unless the generation still matches.
      if (instance->generation == generation) {
        record.launches[instance->launch].exit_code = status;
      }
    });
    return status;
  };

  if (auto refused = refusal(io)) {
    io.err(*refused);
    return finish(1);
  }
  // Answered before the tunnel checks, so a listing needs neither a scid nor tunnel_forward.
  if (instance->option("list_encoders", false)) {
    io.out(encoder_listing(config.encoders));
    io.err(config.listing_noise);
    return finish(config.listing_exit_code);
  }
  const auto encoder = instance->options.find("video_encoder");
  if (encoder != instance->options.end() &&
      std::find(config.live.failing_encoders.begin(), config.live.failing_encoders.end(),
                encoder->second) != config.live.failing_encoders.end()) {
    io.err("[server] ERROR: Could not open encoder " + encoder->second + "\n");
    return finish(1);
  }
  if (config.exit_at_once) {
    io.err("[server] ERROR: Exception on thread Thread[main,5,main]\n");
    return finish(1);
  }
  // A missing scid becomes an empty string here and fails the length check below. The recorded
  // launch has its own copy of the options and is not changed by it.
  instance->scid = instance->options["scid"];
  if (!instance->option("tunnel_forward", false) || instance->scid.size() != 8) {
    io.err("[server] ERROR: only a forward tunnel with a scid is emulated\n");
    return finish(1);
  }
  if (instance->option("video", true)) {
    instance->roles.push_back(Role::video);
  }
  if (instance->option("audio", true)) {
    instance->roles.push_back(Role::audio);
  }
  if (instance->option("control", true)) {
    instance->roles.push_back(Role::control);
  }

  // Registered before the startup delay, so stop_running() reaches a server that is not listening
  // yet.
  note([&](ServerRecord& record) {
    instances.push_back(instance);
    ++record.running;
  });
  const std::string socket_name = "scrcpy_" + instance->scid;
  bool listening = false;
  // No wait at all for a zero delay. If the caller leaves during the delay, the socket is never
  // opened and the loop is skipped, which leaves the killed status.
  bool cancelled = config.startup_delay.count() > 0 && !io.wait_for(config.startup_delay);
  if (!cancelled && !config.never_listen) {
    // The handler holds the state only weakly: the phone may outlive the test's handle.
    std::weak_ptr<Instance> weak_instance = instance;
    io.device().add_abstract_socket(socket_name, [this, weak_instance](UniqueFd fd) {
      if (auto running = weak_instance.lock()) {
        serve(running, std::move(fd));
      }
    });
    listening = true;
  }
  int status = kKilledStatus;
  while (!cancelled) {
    {
      const std::lock_guard lock(mutex);
      if (instance->stopped) {
        status = 1;
        break;
      }
      // With no roles, finished() would be true from the start, and without a listener no stream
      // can ever come; in both cases the server stays up until it is stopped or its caller leaves.
      if (listening && !instance->roles.empty() && instance->finished()) {
        status = 0;
        break;
      }
    }
    cancelled = !io.wait_for(kPollStep);
  }
  // The name goes first so that no new connection arrives. One already handed to a handler is
  // refused in serve() once `stopped` is set.
  if (listening) {
    io.device().remove_abstract_socket(socket_name);
  }
  // A copy, because the serving threads erase themselves from the instance's list. The shared
  // pointers keep each connection valid, and shutdown() does nothing on one already forgotten.
  std::vector<std::shared_ptr<Connection>> open;
  note([&](ServerRecord& record) {
    open = instance->connections;
    std::erase(instances, instance);
    --record.running;
    // Its streams end with it, held ones too.
    instance->stopped = true;
  });
  for (const auto& connection : open) {
    connection->shutdown();
  }
  return finish(status);
}

// Decides under the lock whether this connection is refused, kept silent or given the next role,
// then streams without the lock, since writes may block. `fd` belongs to this call, so returning
// closes the stream.
void ScrcpyServer::State::serve(const std::shared_ptr<Instance>& instance, UniqueFd fd) {
  std::optional<Role> role;
  bool first = false;
  bool silent = false;
  ServerConfig config;
  auto connection = std::make_shared<Connection>(fd.get());
  note([&](ServerRecord& record) {
    config = this->config;
    // With close_first_connections 2 and silent_first_connections 1, attempts 0 and 1 are closed,
    // 2 is held silent and 3 gets the first role. A negative close count closes every attempt.
    const int attempt = instance->attempts++;
    const bool closed_by_fault =
        config.close_first_connections < 0 || attempt < config.close_first_connections;
    silent = !closed_by_fault &&
             attempt < config.close_first_connections + config.silent_first_connections;
    if (instance->stopped || closed_by_fault || silent ||
        instance->next_role >= instance->roles.size()) {
      ++record.refused;
      return;
    }
    // The dummy byte and device name go on the first stream served, whatever its role: with
    // video=false that is the audio stream.
    first = instance->next_role == 0;
    role = instance->roles[instance->next_role++];
    ++instance->open_streams;
    ++record.connections;
    connection->control = role == Role::control;
    connection->autosync = instance->option("clipboard_autosync", true);
    instance->connections.push_back(connection);
  });
  if (silent) {
    hold_until_closed(fd.get());
  }
  if (!role) {
    return;
  }

  bool writing = true;
  if (first && instance->header_option("send_dummy_byte") && !config.withhold_dummy_byte) {
    writing = connection->write(std::string(1, '\0'));
  }
  if (writing && first && instance->header_option("send_device_meta")) {
    std::string name = "Phonesim_One";
    // The name field has a fixed width of 64 bytes, filled up with zeros.
    name.resize(64, '\0');
    writing = connection->write(name);
  }
  if (writing && *role == Role::video && config.live.enabled) {
    serve_live_video(*instance, *connection, config.live);
  } else if (writing && *role == Role::video) {
    connection->write(config.video);
    // Keeps the stream open after its last byte, because returning would close it and count it as
    // ended.
    drain_until_closed(fd.get());
  } else if (writing && *role == Role::audio) {
    std::uint64_t pts = 0;
    bool open = true;
    // These go out exactly as configured, without a header; the packets below get one from
    // audio_frame().
    for (const auto& frame : config.audio_frames)
      open = open && connection->write(frame);
    // Runs once without audio_loop, otherwise until a write fails. The time stamps run on across
    // rounds: 0, 20000, 40000 and so on.
    do {
      for (const auto& packet : config.audio_packets) {
        open = open && connection->write(audio_frame(pts, packet));
        pts += 20000; // 20 ms frames, in microseconds
        if (config.audio_loop && open)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    } while (config.audio_loop && open);
    if (!config.audio_close_after)
      drain_until_closed(fd.get());
  } else if (writing) {
    if (config.stall_control) {
      hold_until_closed(fd.get());
    } else {
      serve_control(*instance, connection);
    }
  }

  // Off the list first, so nobody new picks the connection up; forget() then waits for those who
  // already have it. The lower stream count may be what lets run() finish with status 0.
  note([&](ServerRecord&) {
    std::erase(instance->connections, connection);
    --instance->open_streams;
  });
  // Nobody writes to it any more: the descriptor closes with `fd`.
  connection->forget();
}

namespace {

double option_number(const std::map<std::string, std::string>& options, const std::string& name,
                     double fallback) {
  const auto found = options.find(name);
  if (found == options.end())
    return fallback;
  // Text that is no number, or one out of range, throws and gives the fallback. A leading number
  // is enough: "2,x" reads as 2.
  try {
    return std::stod(found->second);
  } catch (const std::exception&) {
    return fallback;
  }
}

// A made-up NAL unit of `size` bytes whose payload holds no start code.
std::string nal_unit(std::uint8_t header, std::uint8_t second, std::size_t index,
                     std::size_t size) {
  std::string nal{static_cast<char>(header), static_cast<char>(second)};
  // Writes the index as five 7-bit groups, lowest first, each with its top bit set so that no byte
  // is zero. Index 300 gives AC 82 80 80 80.
  for (int shift = 0; shift < 32; shift += 7)
    nal.push_back(static_cast<char>(0x80 | ((index >> shift) & 0x7F)));
  // Never shorter than the two header bytes plus the index, so a size below 7 still gives 7. The
  // four start code bytes come on top.
  nal.resize(std::max(size, nal.size()), '\x55');
  return std::string("\0\0\0\1", 4) + nal;
}

std::string made_up_unit(std::size_t index, bool idr, std::size_t size) {
  if (!idr)
    return nal_unit(0x41, 0x9A, index, size);
  std::string unit;
  // Only the very first unit is preceded by the two short ones; `size` applies to the last unit
  // alone.
  if (index == 0)
    unit = nal_unit(0x67, 0x42, 0, 8) + nal_unit(0x68, 0xCE, 0, 6);
  return unit + nal_unit(0x65, 0x88, index, size);
}

} // namespace

void ScrcpyServer::State::serve_live_video(Instance& instance, Connection& connection,
                                           const LiveVideo& live) {
  const auto encoder = instance.options.find("video_encoder");
  // The rate set for the chosen encoder wins, then live.fps, then the max_fps option, then 60. The
  // lower bound keeps the period finite.
  double rate = live.fps.value_or(option_number(instance.options, "max_fps", 60));
  if (encoder != instance.options.end()) {
    if (const auto found = live.fps_by_encoder.find(encoder->second);
        found != live.fps_by_encoder.end())
      rate = found->second;
  }
  rate = std::max(rate, 0.1);
  double interval_seconds = 1;
  if (const auto codec = instance.options.find("video_codec_options");
      codec != instance.options.end() && codec->second.starts_with("i-frame-interval=")) {
    interval_seconds = option_number({{"v", codec->second.substr(17)}}, "v", 1);
  }
  const int idr_every =
      std::max(1, live.idr_every.value_or(static_cast<int>(interval_seconds * rate + 0.5)));
  const auto period = std::chrono::duration<double>(1.0 / rate);
  auto start = std::chrono::steady_clock::now();
  for (std::size_t index = 0;; ++index) {
    // Checked before sending, so a value of 3 sends units 0, 1 and 2. end_after ends just this
    // stream, whereas exit_after stops the whole server with status 1.
    if (live.end_after && index >= *live.end_after)
      return;
    if (live.exit_after && index >= *live.exit_after) {
      note([&](ServerRecord&) { instance.stopped = true; });
      return;
    }
    if (!wait_while_held(instance, index, start))
      return;
    // Each unit is due at a time counted from `start`, not from the previous unit, so slow writes
    // do not add up to drift; late units follow without a pause until the schedule is met.
    std::this_thread::sleep_until(
        start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(period * index));
    std::string unit;
    // Only the first piece has a start code. The filler after it has none, so a reader that ends a
    // unit at the next start code never sees one end.
    if (live.no_complete_unit)
      unit = index == 0 ? nal_unit(0x41, 0x9A, 0, live.unit_bytes)
                        : std::string(live.unit_bytes, '\x55');
    else if (!live.units.empty())
      unit = live.units[index == 0
                            ? 0
                            : 1 + (index - 1) % std::max<std::size_t>(1, live.units.size() - 1)];
    else
      unit = made_up_unit(index, index % static_cast<std::size_t>(idr_every) == 0, live.unit_bytes);
    {
      // Looked at again after the sleep, which can last 10 seconds at the lowest rate.
      const std::lock_guard lock(mutex);
      if (instance.stopped)
        return;
    }
    if (!connection.write(unit))
      return;
    note([&](ServerRecord& record) {
      if (instance.generation == generation)
        record.video_writes.push_back(std::chrono::steady_clock::now());
    });
  }
}

bool ScrcpyServer::State::wait_while_held(const Instance& instance, std::size_t index,
                                          std::chrono::steady_clock::time_point& start) {
  std::unique_lock lock(mutex);
  const auto let_go = [&] {
    // Reads the shared configuration, not the copy the stream started with, so configure() can set
    // or lift the hold on a running stream. With hold_from 10, units 0 to 9 still go out.
    const auto& hold = config.live.hold_from;
    return instance.stopped || !hold || index < *hold;
  };
  if (!let_go()) {
    const auto held_since = std::chrono::steady_clock::now();
    changed.wait(lock, let_go);
    // A hold of 3 seconds moves all later due times by 3 seconds.
    start += std::chrono::steady_clock::now() - held_since;
  }
  return !instance.stopped;
}

// Handles messages in order on the handler's own thread until the stream ends. An unknown type
// ends it too: its length is not known, so the start of the next message cannot be found.
void ScrcpyServer::State::serve_control(Instance& instance,
                                        const std::shared_ptr<Connection>& connection) {
  while (true) {
    std::optional<int> unknown_type;
    auto message = read_control_message(connection->descriptor(), unknown_type);
    if (!message) {
      if (unknown_type) {
        note([&](ServerRecord& record) {
          ControlMessage unknown;
          unknown.type = static_cast<std::uint8_t>(*unknown_type);
          unknown.bytes = std::string(1, static_cast<char>(*unknown_type));
          unknown.scid = instance.scid;
          unknown.at = std::chrono::steady_clock::now();
          record.controls.push_back(std::move(unknown));
        });
      }
      return;
    }
    message->scid = instance.scid;
    message->at = std::chrono::steady_clock::now();
    AckMode mode = AckMode::normal;
    // Recorded before the acknowledgement is written, so a test that has received it finds the
    // message in the record. The mode is read anew for each message.
    note([&](ServerRecord& record) {
      mode = config.ack;
      if (message->type == 9) {
        record.clipboard = message->text;
        if (message->paste) {
          record.pasted.push_back(message->text);
        }
      }
      record.controls.push_back(*message);
    });
    // A zero sequence asks for no acknowledgement.
    if (message->type == 9 && message->sequence != 0) {
      acknowledge(*connection, message->sequence, mode);
    }
  }
}

// For sequence 7, normal answers 7, wrong_sequence answers 8, and other_first answers 6 and then 7
// in a single write, so no other message gets between them.
void ScrcpyServer::State::acknowledge(Connection& connection, std::uint64_t sequence,
                                      AckMode mode) {
  switch (mode) {
  case AckMode::normal:
    connection.write(clipboard_ack_message(sequence));
    return;
  case AckMode::withhold:
    return;
  case AckMode::wrong_sequence:
    connection.write(clipboard_ack_message(sequence + 1));
    return;
  case AckMode::other_first:
    connection.write(clipboard_ack_message(sequence - 1) + clipboard_ack_message(sequence));
    return;
  }
}

// The command shares ownership of the state with the returned handle, so launches still work after
// the test has let the handle go.
std::shared_ptr<ScrcpyServer> ScrcpyServer::install(Device& device, ServerConfig config) {
  auto state = std::make_shared<State>();
  state->config = std::move(config);
  device.add_command("app_process", [state](CommandIo& io) { return state->run(io); });
  return std::make_shared<ScrcpyServer>(state);
}

void ScrcpyServer::configure(const std::function<void(ServerConfig&)>& change) {
  {
    // `change` runs under the state's lock and must not call back into the server.
    const std::lock_guard lock(state_->mutex);
    change(state_->config);
  }
  // A held stream looks at its hold again.
  state_->changed.notify_all();
}

ServerRecord ScrcpyServer::record() const {
  const std::lock_guard lock(state_->mutex);
  return state_->record;
}

void ScrcpyServer::clear_record() {
  state_->note([this](ServerRecord& record) {
    ++state_->generation;
    // The running count survives the clearing because each live server still lowers it when it
    // ends.
    const int running = record.running;
    record = ServerRecord{};
    record.running = running;
  });
}

bool ScrcpyServer::wait_for(const std::function<bool(const ServerRecord&)>& done,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // Tests the condition at once and after each notification; at the timeout the result is its last
  // value. `done` runs under the lock and must not call the server.
  return state_->changed.wait_for(lock, timeout, [&] { return done(state_->record); });
}

namespace {

// The caller must hold the state's mutex. The shared pointers stay valid after it is released.
std::vector<std::shared_ptr<Connection>>
control_connections(const std::vector<std::shared_ptr<Instance>>& instances, bool autosync_only) {
  std::vector<std::shared_ptr<Connection>> found;
  for (const auto& instance : instances) {
    for (const auto& connection : instance->connections) {
      if (connection->control && (!autosync_only || connection->autosync)) {
        found.push_back(connection);
      }
    }
  }
  return found;
}

// Call it without the state's mutex, since a write can block on a full socket. A failed write is
// left out of the count and does not stop the rest.
int write_each(const std::vector<std::shared_ptr<Connection>>& connections,
               const std::string& bytes) {
  int told = 0;
  for (const auto& connection : connections) {
    if (connection->write(bytes)) {
      ++told;
    }
  }
  return told;
}

} // namespace

// The text is stored even when nobody is connected. Clients launched with clipboard_autosync=false
// are passed over; the result is how many were told.
int ScrcpyServer::set_device_clipboard(const std::string& text) {
  std::vector<std::shared_ptr<Connection>> connections;
  state_->note([&](ServerRecord& record) {
    record.clipboard = text;
    connections = control_connections(state_->instances, true);
  });
  return write_each(connections, device_clipboard_message(text));
}

// Sent as given, without framing, to every control connection whatever its autosync option.
int ScrcpyServer::send_device_bytes(const std::string& bytes) {
  std::vector<std::shared_ptr<Connection>> connections;
  {
    const std::lock_guard lock(state_->mutex);
    connections = control_connections(state_->instances, false);
  }
  return write_each(connections, bytes);
}

void ScrcpyServer::stop_running() {
  // Only raises the flags: run() sees them at its next poll and shuts the streams down, and the
  // notification wakes held ones.
  state_->note([&](ServerRecord&) {
    for (const auto& instance : state_->instances) {
      instance->stopped = true;
    }
  });
}

} // namespace kavro::phonesim::scrcpy
