#pragma once

// A simulated Android phone that the real adb server accepts as a device: it speaks the ADB
// transport protocol on a loopback port, runs an emulated shell, keeps a virtual file system and
// records everything it receives. It runs on a thread of its own; every method is thread-safe.

#include "core/result.hpp"
#include "tests/peers/phonesim/adb_host.hpp"
#include "tests/peers/phonesim/record.hpp"
#include "tests/peers/phonesim/virtual_files.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavro::phonesim {

// What the phone answers to the server's CNXN.
enum class State {
  device,       // CNXN with a "device::" banner
  recovery,     // CNXN with a "recovery::" banner
  offline,      // never answers CNXN
  unauthorized, // asks for AUTH and never accepts a key
};

// ro.product.name/model/device, manufacturer, brand, Android release and SDK, serial numbers.
[[nodiscard]] std::map<std::string, std::string> default_properties();

// One installed app as the package manager lists it.
struct Package {
  std::string apk_path;
  // The launcher activity ("com.x/.Main"); none: the app has no launcher entry.
  std::optional<std::string> launcher;
  // The Android users it is installed for; empty: every user (an install without --user).
  std::set<std::uint32_t> users{};

  [[nodiscard]] bool installed_for(std::uint32_t user) const {
    return users.empty() || users.contains(user);
  }
};

struct DeviceConfig {
  std::uint16_t port = 0; // 0: an ephemeral loopback port
  // The loopback address it listens on (any of 127.0.0.0/8).
  std::string address = "127.0.0.1";
  // Where "tcpip:PORT" makes it listen as well, as a phone restarting adbd on its Wi-Fi address;
  // with `wifi_listen` off it only answers.
  std::string wifi_address = "127.0.0.2";
  bool wifi_listen = true;
  State state = State::device;
  // adbkey.pub lines of the keys it trusts. With any, a device or recovery phone answers CNXN with
  // an AUTH token and comes online only for a token signed by one of them.
  std::vector<std::string> authorized_keys{};
  // Trusts a public key the server offers (AUTH RSAPUBLICKEY) as if the user had allowed it;
  // otherwise the offer is recorded and the phone stays unauthorized.
  bool accept_offered_keys = false;
  std::vector<std::string> features{"shell_v2", "cmd"};
  // getprop's values; the banner takes ro.product.name, ro.product.model and ro.product.device.
  std::map<std::string, std::string> properties = default_properties();
  std::string wm_size = "1080x2400";
  // Bytes per second the sync service takes in an upload; 0: as fast as the host sends.
  std::uint64_t sync_rate = 0;
  // `settings get secure NAME`; an unset name prints "null".
  std::map<std::string, std::string> secure_settings{{"android_id", "9774d56d682e549c"}};
  // `ip route` and `ip -o -4 addr show`: Wi-Fi on wlan0 with the address 127.0.0.2.
  std::string ip_route = "default via 127.0.0.1 dev wlan0 proto dhcp\n"
                         "127.0.0.0/8 dev wlan0 proto kernel scope link src 127.0.0.2\n";
  std::string ip_addresses =
      "3: wlan0    inet 127.0.0.2/8 brd 127.255.255.255 scope global wlan0\n";
  std::string battery_level = "85";
  std::string window_dump = "  mCurrentFocus=Window{1f0 u0 com.kavro.demo/com.kavro.demo.Main}\n";
  std::string activity_dump = "  mResumedActivity: ActivityRecord{2a u0 com.kavro.demo/.Main t9}\n";
  std::uint32_t current_user = 0;
  // The third-party apps by package name, each for the users it is installed for.
  // A streamed install of an installed package keeps its APK path (else a fresh one).
  bool install_keeps_path = false;
  std::map<std::string, Package> packages{
      {"com.kavro.demo", {"/data/app/~~a1==/com.kavro.demo-b2==/base.apk", "com.kavro.demo/.Main"}},
  };
};

// A fault applied to what matches it. Shell faults match the command's words joined by single
// blanks (without leading NAME=value words) by prefix; service faults match the OPEN's service
// text by prefix.
struct Fault {
  std::chrono::milliseconds delay{0}; // wait before answering
  std::optional<int> exit_code{};     // shell: replaces the command's exit status
  bool stall = false;                 // accept, then never answer
  bool drop = false;                  // close the whole transport connection
  int times = -1;                     // how many matches it applies to; negative: all of them
};

class Device;

// What an emulated command sees while it runs. Commands run on a thread of their own and may
// block, but should wait through `wait_for` so that a closed stream ends them.
class CommandIo {
public:
  virtual ~CommandIo() = default;
  // The words after the leading NAME=value words; args()[0] is the command's name.
  [[nodiscard]] virtual const std::vector<std::string>& args() const = 0;
  [[nodiscard]] virtual const std::vector<std::pair<std::string, std::string>>& env() const = 0;
  virtual void out(std::string_view text) = 0;
  virtual void err(std::string_view text) = 0;
  // Waits; false as soon as the caller went away (the stream closed, the phone stopped).
  virtual bool wait_for(std::chrono::milliseconds duration) = 0;
  [[nodiscard]] virtual bool cancelled() const = 0;
  virtual Device& device() = 0;
};

// Runs one command; the result is its exit status.
using CommandHandler = std::function<int(CommandIo&)>;

// An owned file descriptor.
class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  void reset();

private:
  int fd_ = -1;
};

// Serves one connection to a phone-side abstract socket. It gets a connected stream socket whose
// other end is the adb stream, and runs on a thread of its own; the socket reads end of file when
// the host side closes, and closing it closes the adb stream. It must return once its socket
// ends (the phone joins it when it stops), and should write with MSG_NOSIGNAL.
using AbstractHandler = std::function<void(UniqueFd)>;

class Device {
public:
  // Listens on 127.0.0.1 and serves connections until destroyed.
  static Result<std::unique_ptr<Device>> start(DeviceConfig config = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // The port it listens on at the Wi-Fi address since "tcpip:PORT"; none before that.
  [[nodiscard]] std::optional<std::uint16_t> wifi_port() const;
  // The serial the adb server gives it: "emulator-" + (port - 1) after `register_emulator`,
  // "127.0.0.1:" + port after `connect_to`.
  [[nodiscard]] std::string emulator_serial() const;
  [[nodiscard]] std::string connect_serial() const;
  // Asks the adb server at `server_port` to take this phone as a device; gives the serial.
  Result<std::string> register_emulator(std::uint16_t server_port) const;
  Result<std::string> connect_to(std::uint16_t server_port) const;
  // Closes every transport connection, as a phone that went away (an emulator-registered phone
  // is gone for the server then; a connected one is reconnected by the server).
  void disconnect_all();

  // Properties and state; changes to state and features apply to the next handshake.
  void set_state(State state);
  [[nodiscard]] State state() const;
  void set_features(std::vector<std::string> features);
  void set_property(std::string name, std::string value);
  [[nodiscard]] std::optional<std::string> property(const std::string& name) const;
  [[nodiscard]] std::map<std::string, std::string> properties() const;
  void set_wm_size(std::string size);
  [[nodiscard]] std::string wm_size() const;
  // The whole configuration; changes apply to the commands that run afterwards.
  [[nodiscard]] DeviceConfig config() const;
  void edit_config(const std::function<void(DeviceConfig&)>& edit);

  // Adds a command to the shell's table, or replaces the one of that name.
  void add_command(std::string name, CommandHandler handler);
  // Phone-side abstract sockets that "localabstract:NAME" reaches; other names are refused.
  void add_abstract_socket(std::string name, AbstractHandler handler);
  void remove_abstract_socket(const std::string& name);

  VirtualFiles& files();

  // Bytes per second of later upload data; 0 for no limit.
  void set_sync_rate(std::uint64_t bytes_per_second);

  void set_shell_fault(std::string prefix, Fault fault);
  void set_service_fault(std::string prefix, Fault fault);
  void clear_faults();

  [[nodiscard]] Record record() const;
  void clear_record();
  // Changes the record (for commands and handlers that record what they received).
  void edit_record(const std::function<void(Record&)>& edit);
  // Waits until the record satisfies `done`; false when `timeout` passed first. `done` runs
  // under the record's lock and must not call the Device.
  bool wait_for_record(const std::function<bool(const Record&)>& done,
                       std::chrono::milliseconds timeout) const;

  struct Impl;

private:
  explicit Device(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

} // namespace kavro::phonesim
