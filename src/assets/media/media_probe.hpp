#pragma once

// The metadata work of one asset, which the background metadata task runs (metadata_jobs.hpp).

#include "assets/db/asset.hpp"
#include "assets/db/asset_database.hpp"
#include "assets/db/library_settings.hpp"
#include "core/async/semaphore.hpp"
#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <string>

namespace kavro::assets {

// A permit of `permits`, the record, the path policy, ffprobe, the size limit, the thumbnail and
// the store; the stored record or the first failure's text.
boost::asio::awaitable<Result<Asset>> probe_asset_media(const AssetLibrarySettings& settings,
                                                        AssetDbConnection& database,
                                                        async::Semaphore& permits, std::string id);

} // namespace kavro::assets
