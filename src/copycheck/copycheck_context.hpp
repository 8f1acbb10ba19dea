#pragma once

// What the copy-check tool's commands share: the runtime root its history lies under, the lock
// every load and save of the history holds, and the AI environment its review finds its
// connections in and sends through. The program builds one over the process's runtime root and
// its AI environment; tests build their own over a temporary root.

#include "ai/studio/service_environment.hpp"
#include "copycheck/detail/copy_history.hpp"
#include "core/poisonable_mutex.hpp"
#include "shell/runtime_root.hpp"

namespace kavro::copycheck {

class CopyCheckContext {
public:
  // The slot and the environment outlive the context.
  CopyCheckContext(const shell::RuntimeRootSlot& root_slot,
                   const ai::AiServiceEnvironment& ai_environment)
      : root_slot_(root_slot), ai_environment_(ai_environment) {}
  CopyCheckContext(const CopyCheckContext&) = delete;
  CopyCheckContext& operator=(const CopyCheckContext&) = delete;

  // The history file under this context's root, loaded and saved under its lock.
  CopyHistoryFile history() { return CopyHistoryFile{&root_slot_, &history_lock_}; }
  PoisonableMutex& history_lock() { return history_lock_; }
  const ai::AiServiceEnvironment& ai_environment() const { return ai_environment_; }

private:
  const shell::RuntimeRootSlot& root_slot_;
  const ai::AiServiceEnvironment& ai_environment_;
  PoisonableMutex history_lock_;
};

} // namespace kavro::copycheck
