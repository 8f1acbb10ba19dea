#pragma once

// What the screen mirroring engine offers the rest of the program: the scrcpy server's placement
// and launch, encoder listing and video readiness, control messages, persistent control sessions
// with their execution, text injection, the control fallback and the device clipboard.

#include "mirror/control_actions.hpp"
#include "mirror/control_execution.hpp"
#include "mirror/control_fallback.hpp"
#include "mirror/control_messages.hpp"
#include "mirror/control_session.hpp"
#include "mirror/control_writes.hpp"
#include "mirror/device_messages.hpp"
#include "mirror/direct_shell.hpp"
#include "mirror/encoders.hpp"
#include "mirror/host_events.hpp"
#include "mirror/launch_options.hpp"
#include "mirror/placement.hpp"
#include "mirror/scrcpy_adb.hpp"
#include "mirror/scrcpy_error.hpp"
#include "mirror/server_file.hpp"
#include "mirror/server_session.hpp"
#include "mirror/stream_config.hpp"
#include "mirror/temporary_clipboard.hpp"
#include "mirror/text_injection.hpp"
#include "mirror/video_readiness.hpp"
