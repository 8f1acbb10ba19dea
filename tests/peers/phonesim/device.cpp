/*
 * Runs one simulated phone: listening sockets, the I/O thread that serves them, and a
 * configuration and record that tests change and inspect from their own threads. Device::start
 * opens the main port before it launches the thread, and the accept loop then turns each
 * connection into a Transport. Configuration and record are shared under one mutex. The transport
 * list has no lock of its own, so callers outside the I/O thread reach it through run_on_io.
 * Teardown goes in order: sockets, workers, then the I/O thread.
 */
#include "tests/peers/phonesim/phone.hpp"
#include "tests/peers/phonesim/shell_words.hpp"
#include "tests/peers/phonesim/transport.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <future>
#include <unistd.h>

namespace kavro::phonesim {
namespace {

using asio::ip::tcp;

std::string value_or_empty(const std::map<std::string, std::string>& values,
                           const std::string& name) {
  const auto it = values.find(name);
  return it == values.end() ? std::string() : it->second;
}

// Opens a listening socket on ADDRESS:PORT (PORT 0: an ephemeral one).
Result<tcp::acceptor> open_acceptor(asio::io_context& io, const std::string& address_text,
                                    std::uint16_t port) {
  boost::system::error_code error;
  const auto address = asio::ip::make_address_v4(address_text, error);
  if (error) {
    return fail(fmt::format("phonesim cannot listen on {}: {}", address_text, error.message()));
  }
  const tcp::endpoint endpoint(address, port);
  tcp::acceptor acceptor(io);
  acceptor.open(endpoint.protocol(), error);
  // Each step runs only if the one before succeeded, so error still holds the first failure at the
  // final check. Address reuse must be set before bind, or connections lingering from an earlier
  // run could make the port unavailable.
  if (!error) {
    acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  }
  if (!error) {
    acceptor.bind(endpoint, error);
  }
  if (!error) {
    acceptor.listen(asio::socket_base::max_listen_connections, error);
  }
  if (error) {
    return fail(
        fmt::format("phonesim cannot listen on {}:{}: {}", address_text, port, error.message()));
  }
  return acceptor;
}

// Every listener serves the same phone: a host reaching it on either address sees one device.
asio::awaitable<void> accept_loop(Phone& phone, tcp::acceptor& acceptor) {
  while (true) {
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // Closing the acceptor makes the pending accept fail, which is how ~Device ends this loop; any
    // other accept error ends it too.
    if (error) {
      co_return;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    phone.note([](Record& record) { ++record.connections; });
    auto transport = std::make_shared<Transport>(phone, std::move(socket));
    // The list holds weak references, so it keeps no finished transport alive. Expired entries are
    // swept at each accept to stop the list growing with every reconnect.
    std::erase_if(phone.transports, [](const auto& weak) { return weak.expired(); });
    phone.transports.push_back(transport);
    transport->start();
  }
}

// Runs `work` on the I/O thread and waits for it.
void run_on_io(Phone& phone, const std::function<void()>& work) {
  // The lambda can capture locals by reference because the caller blocks until work has returned.
  // Called from the I/O thread itself this would hang, since the posted work could not run while
  // that thread waits.
  std::promise<void> done;
  asio::post(phone.io, [&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

} // namespace

std::map<std::string, std::string> default_properties() {
  return {
      {"ro.product.name", "phonesim"},
      {"ro.product.model", "Phonesim_One"},
      {"ro.product.device", "phonesim"},
      {"ro.product.manufacturer", "Kavro"},
      {"ro.product.brand", "kavro"},
      {"ro.product.board", "phonesim"},
      {"ro.build.version.release", "13"},
      {"ro.build.version.sdk", "33"},
      {"ro.build.fingerprint", "kavro/phonesim/phonesim:13/TQ1A/1:user/release-keys"},
      {"ro.serialno", "PHONESIM0001"},
      {"ro.boot.serialno", "PHONESIM0001"},
  };
}

// ---- Impl

std::string Device::Impl::banner() const {
  const std::lock_guard lock(mutex);
  const auto& values = config.properties;
  // Only recovery gets its own prefix; offline and unauthorized use device as well. A missing
  // property leaves its field empty. The default properties give
  // device::ro.product.name=phonesim;ro.product.model=Phonesim_One;ro.product.device=phonesim;
  // before the features.
  return fmt::format("{}::ro.product.name={};ro.product.model={};ro.product.device={};features={}",
                     config.state == State::recovery ? "recovery" : "device",
                     value_or_empty(values, "ro.product.name"),
                     value_or_empty(values, "ro.product.model"),
                     value_or_empty(values, "ro.product.device"), join_words(config.features, ","));
}

State Device::Impl::current_state() const {
  const std::lock_guard lock(mutex);
  return config.state;
}

// Runs edit with the mutex held, then wakes wait_for_record to test its condition again. The inner
// block frees the mutex before the notify, so a woken waiter need not block on it at once.
void Device::Impl::note(const std::function<void(Record&)>& edit) {
  {
    const std::lock_guard lock(mutex);
    edit(record);
  }
  record_changed.notify_all();
}

std::optional<AbstractHandler> Device::Impl::abstract_handler(const std::string& name) const {
  const std::lock_guard lock(mutex);
  const auto it = abstract_handlers.find(name);
  if (it == abstract_handlers.end()) {
    return std::nullopt;
  }
  // The caller gets a copy, so it can run the handler without the mutex even if
  // remove_abstract_socket erases the entry meanwhile.
  return it->second;
}

Status Device::Impl::listen_on_wifi(std::uint16_t port) {
  // Asking again for the port already open succeeds and changes nothing, while another port is
  // refused: after 5555, a second 5555 returns success and 5556 an error that names 5555.
  if (wifi_acceptor) {
    return wifi_acceptor->local_endpoint().port() == port
               ? Status{}
               : fail(fmt::format("phonesim already listens on Wi-Fi port {}",
                                  wifi_acceptor->local_endpoint().port()));
  }
  std::string address;
  {
    const std::lock_guard lock(mutex);
    // With wifi_listen off the call succeeds without opening a socket or setting wifi_port.
    // Otherwise the address is copied out, so that the socket calls below run without the mutex.
    if (!config.wifi_listen) {
      return {};
    }
    address = config.wifi_address;
  }
  auto opened = open_acceptor(io, address, port);
  if (!opened) {
    return fail(opened.error().message);
  }
  wifi_acceptor.emplace(std::move(*opened));
  {
    const std::lock_guard lock(mutex);
    wifi_port = port;
  }
  asio::co_spawn(io, accept_loop(*this, *wifi_acceptor), asio::detached);
  return {};
}

void Device::Impl::drop_transports() {
  for (const auto& weak : transports) {
    if (auto transport = weak.lock()) {
      transport->drop();
    }
  }
  transports.clear();
}

// ---- UniqueFd

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() {
  // fd_ becomes -1 before close runs, so a second reset cannot close a number the system has since
  // given to another file.
  if (fd_ >= 0) {
    ::close(std::exchange(fd_, -1));
  }
}

// ---- Device

Device::Device(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  // Impl points back at this object, so a Device has to stay at one address; start hands it out in
  // a unique_ptr for its whole life.
  impl_->device = this;
}

Result<std::unique_ptr<Device>> Device::start(DeviceConfig config) {
  const std::uint64_t sync_rate = config.sync_rate;
  auto impl = std::make_unique<Impl>(std::move(config));
  impl->knobs.set_sync_rate(sync_rate);
  // A bad Wi-Fi address is refused now rather than at the first tcpip.
  boost::system::error_code wifi_error;
  (void)asio::ip::make_address_v4(impl->config.wifi_address, wifi_error);
  if (wifi_error) {
    return fail(fmt::format("phonesim has no Wi-Fi address {}: {}", impl->config.wifi_address,
                            wifi_error.message()));
  }
  auto acceptor = open_acceptor(impl->io, impl->config.address, impl->config.port);
  if (!acceptor) {
    return fail(acceptor.error().message);
  }
  // Port 0 is replaced by the port the system picked before the I/O thread exists. If that is
  // 40001, port() returns 40001 and emulator_serial() gives emulator-40000.
  impl->config.port = acceptor->local_endpoint().port();
  impl->acceptor.emplace(std::move(*acceptor));
  std::unique_ptr<Device> device(new Device(std::move(impl)));
  Phone& phone = *device->impl_;
  asio::co_spawn(phone.io, accept_loop(phone, *phone.acceptor), asio::detached);
  phone.io_thread = std::thread([&phone] { phone.io.run(); });
  return device;
}

Device::~Device() {
  Phone& phone = *impl_;
  // The I/O thread uses the acceptors and transports, so they are closed on it, while it still
  // runs. It follows that a Device must not be destroyed from its own I/O thread.
  run_on_io(phone, [&phone] {
    boost::system::error_code ignored;
    phone.acceptor->close(ignored);
    if (phone.wifi_acceptor) {
      phone.wifi_acceptor->close(ignored);
    }
    phone.drop_transports();
  });
  // Commands are cancelled; handlers see their sockets closed above.
  phone.workers.stop_all();
  phone.keep_running.reset();
  phone.io.stop();
  // The join has to finish before this body ends, because the thread is running phone.io, which is
  // destroyed with Impl right after.
  phone.io_thread.join();
}

std::uint16_t Device::port() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->config.port;
}

std::optional<std::uint16_t> Device::wifi_port() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->wifi_port;
}

std::string Device::emulator_serial() const {
  return fmt::format("emulator-{}", port() - 1);
}

std::string Device::connect_serial() const {
  return fmt::format("127.0.0.1:{}", port());
}

Result<std::string> Device::register_emulator(std::uint16_t server_port) const {
  // The namespace is spelled out because the member of the same name hides the free function
  // inside this class.
  return phonesim::register_emulator(server_port, port());
}

Result<std::string> Device::connect_to(std::uint16_t server_port) const {
  return connect_device(server_port, port());
}

void Device::disconnect_all() {
  // Returns once the drop has run on the I/O thread. The listeners stay open, so a host can
  // connect again.
  run_on_io(*impl_, [this] { impl_->drop_transports(); });
}

void Device::set_state(State state) {
  const std::lock_guard lock(impl_->mutex);
  impl_->config.state = state;
}

State Device::state() const {
  return impl_->current_state();
}

void Device::set_features(std::vector<std::string> features) {
  const std::lock_guard lock(impl_->mutex);
  impl_->config.features = std::move(features);
}

void Device::set_property(std::string name, std::string value) {
  const std::lock_guard lock(impl_->mutex);
  impl_->config.properties[std::move(name)] = std::move(value);
}

std::optional<std::string> Device::property(const std::string& name) const {
  const std::lock_guard lock(impl_->mutex);
  const auto it = impl_->config.properties.find(name);
  if (it == impl_->config.properties.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::map<std::string, std::string> Device::properties() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->config.properties;
}

void Device::set_wm_size(std::string size) {
  const std::lock_guard lock(impl_->mutex);
  impl_->config.wm_size = std::move(size);
}

std::string Device::wm_size() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->config.wm_size;
}

DeviceConfig Device::config() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->config;
}

// The edit runs under the mutex, so keep it short and do not call other Device methods that lock
// from inside it. Sockets already open are not moved to a changed address or port.
void Device::edit_config(const std::function<void(DeviceConfig&)>& edit) {
  const std::lock_guard lock(impl_->mutex);
  edit(impl_->config);
}

void Device::add_command(std::string name, CommandHandler handler) {
  impl_->commands.add(std::move(name), std::move(handler));
}

void Device::add_abstract_socket(std::string name, AbstractHandler handler) {
  const std::lock_guard lock(impl_->mutex);
  impl_->abstract_handlers[std::move(name)] = std::move(handler);
}

void Device::remove_abstract_socket(const std::string& name) {
  const std::lock_guard lock(impl_->mutex);
  impl_->abstract_handlers.erase(name);
}

VirtualFiles& Device::files() {
  return impl_->files;
}

void Device::set_sync_rate(std::uint64_t bytes_per_second) {
  impl_->knobs.set_sync_rate(bytes_per_second);
}

void Device::set_shell_fault(std::string prefix, Fault fault) {
  impl_->knobs.set_shell(std::move(prefix), fault);
}

void Device::set_service_fault(std::string prefix, Fault fault) {
  impl_->knobs.set_service(std::move(prefix), fault);
}

void Device::clear_faults() {
  impl_->knobs.clear();
}

Record Device::record() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->record;
}

void Device::clear_record() {
  impl_->note([](Record& record) { record = Record{}; });
}

void Device::edit_record(const std::function<void(Record&)>& edit) {
  impl_->note(edit);
}

bool Device::wait_for_record(const std::function<bool(const Record&)>& done,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // The condition is tested before the first wait and again after each wake-up, with the mutex
  // held, so a record that already fits returns true at once. On timeout the result is that of one
  // last test.
  return impl_->record_changed.wait_for(lock, timeout, [&] { return done(impl_->record); });
}

} // namespace kavro::phonesim
