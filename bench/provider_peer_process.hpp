#pragma once

// The provider peer of the tests as a child of a benchmark: started from the build folder with a
// script and extra arguments, ready once it listens, killed and reaped when dropped; its
// standard error in the folder's provider_peer.log.

#include "tests/support/peer_process.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::bench {

class ProviderPeerProcess {
public:
  ProviderPeerProcess(const std::filesystem::path& folder, std::string_view script,
                      const std::vector<std::string>& extra)
      : process_(arguments(folder, script, extra),
                 static_cast<std::size_t>(std::count(extra.begin(), extra.end(), "--listen")),
                 folder / "provider_peer.log") {}

private:
  static std::vector<std::string> arguments(const std::filesystem::path& folder,
                                            std::string_view script,
                                            const std::vector<std::string>& extra) {
    const std::string self = std::filesystem::canonical("/proc/self/exe").parent_path().string();
    const std::filesystem::path script_path = folder / "script.json";
    std::ofstream(script_path) << script;
    std::vector<std::string> args = {self + "/../tests/peers/provider_peer", "--script",
                                     script_path.string(), "--record", "/dev/null"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  kavro::testing::PeerProcess process_;
};

} // namespace kavro::bench
