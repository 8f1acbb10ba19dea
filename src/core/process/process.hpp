#pragma once

// Child processes and the process tree: what other modules include from core/process.

#include "core/fs/unique_fd.hpp"
#include "core/process/child.hpp"
#include "core/process/command.hpp"
#include "core/process/output_reader.hpp"
#include "core/process/process_error.hpp"
#include "core/process/process_tree.hpp"
#include "core/process/run.hpp"
#include "core/process/spawn.hpp"
