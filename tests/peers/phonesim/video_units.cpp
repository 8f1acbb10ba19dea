/*
 * Loads a whole file into memory and cuts it at each delimiter, returning the bytes between them.
 */
#include "tests/peers/phonesim/video_units.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace kavro::phonesim {

std::vector<std::string> read_video_units(const std::string& path) {
  std::vector<std::string> units;
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return units;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string all = bytes.str();
  // The explicit length is needed because the literal starts with NUL bytes.
  static const std::string kDelimiter("\0\0\0\1\x09", 5);
  constexpr std::size_t kDelimiterBytes = 6; // start code, header and primary_pic_type
  for (auto at = all.find(kDelimiter); at != std::string::npos;) {
    // Delimiters at 0 and 20 give a unit of bytes 6 to 19; the last unit runs to the end of the
    // file.
    const auto next = all.find(kDelimiter, at + kDelimiterBytes);
    const auto begin = std::min(at + kDelimiterBytes, all.size());
    const auto end = next == std::string::npos ? all.size() : next;
    if (end > begin)
      units.push_back(all.substr(begin, end - begin));
    at = next;
  }
  return units;
}

} // namespace kavro::phonesim
