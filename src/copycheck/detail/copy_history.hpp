#pragma once

// The history file `copy-check/history.json` under the runtime root: loaded whole, replaced
// whole through the atomic save, never edited in place. Every load and save holds the copy
// history lock from its first step to its last, so they run one after another; a holder that
// ended abnormally leaves the lock broken, and every later load and save is refused rather than
// run on a file whose state nobody knows. Both are blocking calls for the blocking pool.

#include "copycheck/detail/copy_state.hpp"
#include "core/fs/file_reading.hpp"
#include "core/poisonable_mutex.hpp"
#include "core/result.hpp"
#include "shell/runtime_root.hpp"

#include <string_view>

namespace kavro::copycheck {

inline constexpr std::string_view kHistoryFolder = "copy-check";
inline constexpr std::string_view kHistoryFileName = "history.json";

inline constexpr std::string_view kHistoryBusy = "本地记录忙";
inline constexpr std::string_view kHistoryUnreadable = fs::kStoreFileUnreadable;
inline constexpr std::string_view kHistoryDamaged = "本地记录格式损坏，请保留文件并联系支持";
inline constexpr std::string_view kHistoryOverLimit = "历史超过本地上限，请清理旧记录";
inline constexpr std::string_view kStateInvalid = "记录无效";
inline constexpr std::string_view kHistoryNotWritten = "无法保存本地记录";

// Where a load or save works: the runtime root and the lock of a copy-check context.
struct CopyHistoryFile {
  const shell::RuntimeRootSlot* root_slot = nullptr;
  PoisonableMutex* lock = nullptr;
};

// The stored state; the empty state (and only the folder created) while no file exists. A
// damaged file is reported and left exactly as it is.
Result<CopyState> load_copy_history(const CopyHistoryFile& file);

// Replaces the file with `state`, within the limits of the state as given; when the history is
// off the file keeps no documents. A refused save leaves the previous file as it was.
Status save_copy_history(const CopyState& state, const CopyHistoryFile& file);

} // namespace kavro::copycheck
