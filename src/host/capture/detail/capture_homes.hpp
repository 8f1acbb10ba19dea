#pragma once

// Which single-thread runtime a phone's video capture runs on, and with it the forwarders of its
// viewers: together on one thread, the capture writes each unit to their tracks itself, and each
// readiness of its socket wakes only that thread. A phone gets the runtime with the fewest phones
// and keeps it while its capture or a forwarder of it holds its place there; once the last place
// goes, the runtime counts one phone fewer and the phone is forgotten, so that phones that come
// and go (a wireless phone's serial changes at each reconnection) never pile onto one thread.

#include "core/async/runtime.hpp"
#include "core/async/task.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kavro::host {

class CaptureHomes : public std::enable_shared_from_this<CaptureHomes> {
public:
  // A phone's hold on its runtime.
  class Place {
  public:
    Place(Place&& other) noexcept = default;
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { leave(); }

    [[nodiscard]] async::Runtime& runtime() const { return *runtime_; }

  private:
    friend class CaptureHomes;
    Place(std::shared_ptr<CaptureHomes> homes, std::string serial, async::Runtime& runtime)
        : homes_(std::move(homes)), serial_(std::move(serial)), runtime_(&runtime) {}
    void leave() noexcept;

    std::shared_ptr<CaptureHomes> homes_;
    std::string serial_;
    async::Runtime* runtime_ = nullptr;
  };

  // `runtimes` outlives this, which is owned by a shared pointer.
  explicit CaptureHomes(async::SingleThreadRuntimes& runtimes);
  CaptureHomes(const CaptureHomes&) = delete;
  CaptureHomes& operator=(const CaptureHomes&) = delete;

  // A place on the phone's runtime, which a phone without one gets now.
  Place take(std::string_view serial);
  // The phones holding a place on each runtime, in the runtimes' order.
  [[nodiscard]] std::vector<std::size_t> phone_counts() const;

private:
  struct Home {
    std::size_t runtime = 0;
    std::size_t places = 0;
  };

  void leave(const std::string& serial) noexcept;

  async::SingleThreadRuntimes& runtimes_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Home> homes_;
  std::vector<std::size_t> phones_;
};

// The work, holding its place until it ends.
template <class T>
boost::asio::awaitable<T> hold_place_while([[maybe_unused]] CaptureHomes::Place place,
                                           boost::asio::awaitable<T> work) {
  co_return co_await std::move(work);
}

// Starts `work` on the runtime of `place`, which stays held until the work has ended.
template <class T>
async::Task<T> spawn_in_place(CaptureHomes::Place place, boost::asio::awaitable<T> work) {
  async::Runtime& runtime = place.runtime();
  return async::spawn(runtime, hold_place_while(std::move(place), std::move(work)));
}

} // namespace kavro::host
