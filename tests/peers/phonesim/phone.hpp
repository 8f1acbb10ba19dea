#pragma once

// The simulated phone's shared state, behind the public Device: what the transport, the
// services and the commands read and record.

#include "tests/peers/phonesim/commands.hpp"
#include "tests/peers/phonesim/knobs.hpp"
#include "tests/peers/phonesim/phonesim.hpp"
#include "tests/peers/phonesim/workers.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kavro::phonesim {

class Transport;

struct Device::Impl {
  explicit Impl(DeviceConfig initial) : config(std::move(initial)) {}

  // "device::ro.product.name=..;ro.product.model=..;ro.product.device=..;features=.."
  [[nodiscard]] std::string banner() const;
  [[nodiscard]] State current_state() const;
  void note(const std::function<void(Record&)>& edit);
  [[nodiscard]] std::optional<AbstractHandler> abstract_handler(const std::string& name) const;
  // After "tcpip:PORT": listens on the Wi-Fi address at PORT as well, unless the phone is told
  // not to; an error when that address cannot be taken. I/O thread only.
  Status listen_on_wifi(std::uint16_t port);
  // Drops every transport connection; I/O thread only.
  void drop_transports();

  Device* device = nullptr; // the public face that commands are given
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running =
      boost::asio::make_work_guard(io);

  mutable std::mutex mutex; // guards config, record and abstract_handlers
  DeviceConfig config;
  Record record;
  std::optional<std::uint16_t> wifi_port; // set once the Wi-Fi listener is open
  int installs = 0;                       // streamed installs so far, for fresh APK paths
  mutable std::condition_variable record_changed;
  std::map<std::string, AbstractHandler> abstract_handlers;

  CommandTable commands;
  Knobs knobs;
  VirtualFiles files;
  Workers workers;

  // I/O thread only.
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  std::optional<boost::asio::ip::tcp::acceptor> wifi_acceptor;
  std::vector<std::weak_ptr<Transport>> transports;

  std::thread io_thread;
};

} // namespace kavro::phonesim
