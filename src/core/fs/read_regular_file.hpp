#pragma once

// Reading a whole store file that the program owns, without ever blocking on something that was
// put in its place.

#include "core/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::fs {

// The whole file, or none when it cannot be read. Opened non-blocking and only read when it is a
// regular file: a FIFO or a device put in its place would otherwise block the read, and with it
// every lock its caller holds.
std::optional<std::string> read_regular_file(const std::filesystem::path& path);

inline constexpr std::string_view kStoreFileUnreadable = "无法读取本地记录";

// A JSON store's file: none when nothing is there (or nothing that can be looked at), which is
// a store not yet saved; "无法读取本地记录" when something is there but cannot be read.
Result<std::optional<std::string>> read_store_file(const std::filesystem::path& path);

} // namespace kavro::fs
