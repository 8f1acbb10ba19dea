#pragma once

// The metadata work of one asset, which the background metadata task runs (metadata_jobs.hpp).

#include "assets/asset.hpp"
#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <string>

namespace kavro::assets {

class AssetLibrary;

// A permit, the record, the path policy, ffprobe, the size limit, the thumbnail and the store;
// the stored record or the first failure's text.
boost::asio::awaitable<Result<Asset>> probe_asset_media(AssetLibrary& library, std::string id);

} // namespace kavro::assets
