#pragma once

// The background import of media that the program itself produces (AI studio output, finished
// downloads): the producer hands the file over and goes on at once. A pending set keeps the same
// source and path from being queued twice while its import is pending and caps the number of
// pending imports; at most two imports run at a time. Nothing is reported back.

#include "core/async/semaphore.hpp"
#include "core/poisonable_mutex.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace kavro::assets {

class AssetLibrary;

inline constexpr std::size_t kMaxPendingImports = 2000;

// `AssetImportQueue` with `AssetImportPermits` of one library.
class AssetImportQueue {
public:
  explicit AssetImportQueue(AssetLibrary& library) : library_(library) {}

  // Queues the file unless its key (source, ":", the path as text) is pending or 2000 keys are;
  // a dropped request leaves no trace. Never waits for the import. Any thread.
  void enqueue(std::filesystem::path path, std::string source,
               std::optional<std::string> source_project_id);

  // Keys pending: queued and not yet finished.
  [[nodiscard]] std::size_t pending();
  async::Semaphore& permits() { return permits_; }

private:
  boost::asio::awaitable<void> run_asset_import_job(std::filesystem::path path, std::string source,
                                                    std::optional<std::string> source_project_id,
                                                    std::string key);

  AssetLibrary& library_;
  Poisonable<std::set<std::string, std::less<>>> keys_;
  async::Semaphore permits_{2};
};

// The process library's queue (`enqueue_asset_import`), for the AI studio ("AI_CREATOR", with the
// project id) and the video downloader ("VIDEO_DOWNLOAD").
void enqueue_asset_import(std::filesystem::path path, std::string source,
                          std::optional<std::string> source_project_id = std::nullopt);

} // namespace kavro::assets
