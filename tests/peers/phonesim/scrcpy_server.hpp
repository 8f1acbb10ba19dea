#pragma once

// The scrcpy server 3.3.4 as a simulated phone runs it: the shell line
// "CLASSPATH=/data/local/tmp/zelt-scrcpy-server.jar app_process / com.genymobile.scrcpy.Server
// 3.3.4 OPTIONS..." starts it once the jar was pushed. It lists encoders, or listens on the
// abstract socket "scrcpy_<scid>" and serves its video, audio and control sockets in that order,
// decoding and recording every control message. Knobs make it misbehave the ways real servers
// do. It is installed on a Device with `install` and shared by the test and the phone's threads.

#include "tests/peers/phonesim/phonesim.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kavro::phonesim::scrcpy {

inline constexpr const char* kJarPath = "/data/local/tmp/zelt-scrcpy-server.jar";
inline constexpr const char* kMainClass = "com.genymobile.scrcpy.Server";
inline constexpr const char* kVersion = "3.3.4";

// One line of the encoder listing.
struct Encoder {
  std::string codec = "h264"; // "h264", "h265", "av1", or an audio codec with `audio` set
  std::string name;
  std::string kind = "sw"; // "hw", "sw", or empty for neither mark
  char quote = 0;          // 0, '\'' or '"' around the name
  bool audio = false;
};

enum class AckMode {
  normal,         // every non-zero sequence is acknowledged
  withhold,       // nothing is acknowledged
  wrong_sequence, // the sequence plus one is acknowledged
  other_first,    // the sequence minus one, then the sequence
};

// Video as a phone's encoder sends it: one access unit per write, in real time, the parameter
// sets once at the start (as phone encoders do) and an IDR every so many frames.
struct LiveVideo {
  bool enabled = false;
  // Frames per second of a `video_encoder`; others run at `fps`, else at the launch's max_fps
  // (else 60).
  std::map<std::string, double> fps_by_encoder;
  std::optional<double> fps;
  // Frames from one IDR to the next; by default the launch's i-frame-interval times the rate.
  std::optional<int> idr_every;
  std::size_t unit_bytes = 1200;
  // The access units to loop over in place of made-up ones (the first with the parameter sets).
  std::vector<std::string> units;
  std::optional<std::size_t> end_after;  // the stream closes after this many units
  std::optional<std::size_t> exit_after; // the server exits after this many units
  // The unit of this index and those after it wait until the test moves or clears the hold
  // (with `configure`), or the server stops: how a test keeps back what a phone sends next (its
  // next keyframe, say) until what it waits for has happened, however slow the machine.
  std::optional<std::size_t> hold_from;
  bool no_complete_unit = false;             // bytes that never complete an access unit
  std::vector<std::string> failing_encoders; // the server exits at once with these
};

struct ServerConfig {
  std::vector<Encoder> encoders{{"h264", "c2.qti.avc.encoder", "hw"},
                                {"h264", "OMX.google.h264.encoder", "sw", '\''},
                                {"h265", "c2.qti.hevc.encoder", "hw"},
                                {"opus", "c2.android.opus.encoder", "sw", 0, true}};
  // Printed after the listing, on standard error.
  std::string listing_noise;
  int listing_exit_code = 0;

  // How long the server takes before it listens; connections before that are refused.
  std::chrono::milliseconds startup_delay{0};

  // The H.264 Annex B bytes of the video socket, written once; the socket stays open.
  std::string video;
  LiveVideo live;
  // Opus packets of the audio socket, each after its 12-byte frame header.
  std::vector<std::string> audio_packets{std::string("\xF8\xFF\xFE", 3)};
  // Whole frames written as they are (configuration flags, false lengths, cut payloads), in
  // place of `audio_packets`.
  std::vector<std::string> audio_frames;
  bool audio_loop = false;        // the packets again and again, one every 20 ms
  bool audio_close_after = false; // the socket closes after the frames

  // Faults.
  bool exit_at_once = false;        // exits with status 1 before listening
  bool never_listen = false;        // runs, but never listens
  int close_first_connections = 0;  // accepted and closed at once; negative: every one
  int silent_first_connections = 0; // accepted and held without a byte until the host closes
  bool withhold_dummy_byte = false; // the first socket never gets its byte
  bool stall_control = false;       // the control socket is never read
  AckMode ack = AckMode::normal;
};

// A control message as the server decoded it.
struct ControlMessage {
  std::uint8_t type = 0;
  std::uint8_t action = 0;
  std::uint32_t keycode = 0;
  std::uint32_t repeat = 0;
  std::uint32_t meta_state = 0;
  std::int64_t pointer_id = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t pressure = 0;
  std::uint64_t sequence = 0;
  bool paste = false;
  std::string text;
  std::string bytes; // the whole message as received
  std::string scid;  // of the server that received it
  std::chrono::steady_clock::time_point at;
};

struct Launch {
  std::vector<std::string> words;             // after "app_process"
  std::map<std::string, std::string> options; // the KEY=value words after the version
  std::optional<int> exit_code;               // none while it runs
};

struct ServerRecord {
  std::vector<Launch> launches;
  std::vector<ControlMessage> controls;
  std::vector<std::string> pasted; // texts a SET_CLIPBOARD asked the server to paste
  std::string clipboard;           // the phone's clipboard
  int connections = 0;             // sockets the server took as one of its streams
  int refused = 0;                 // connections closed or held by a fault, or past the streams
  int running = 0;                 // servers running now
  // When each live video unit was written, with its index in the stream.
  std::vector<std::chrono::steady_clock::time_point> video_writes;
};

class ScrcpyServer {
public:
  // Adds the `app_process` command to the phone; the phone must outlive the running servers'
  // threads (it joins them when it stops).
  static std::shared_ptr<ScrcpyServer> install(Device& device, ServerConfig config = {});

  void configure(const std::function<void(ServerConfig&)>& change);
  [[nodiscard]] ServerRecord record() const;
  void clear_record();
  bool wait_for(const std::function<bool(const ServerRecord&)>& done,
                std::chrono::milliseconds timeout) const;

  // The phone's clipboard changes: every control socket of a server with clipboard_autosync
  // reports it. Gives how many sockets were told.
  int set_device_clipboard(const std::string& text);
  // Raw bytes written to every control socket (oversize or invalid device messages).
  int send_device_bytes(const std::string& bytes);
  // Every running server exits (status 1), closing its sockets.
  void stop_running();

  struct State;
  explicit ScrcpyServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
  std::shared_ptr<State> state_;
};

} // namespace kavro::phonesim::scrcpy
