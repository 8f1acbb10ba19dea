#pragma once

// What the device bridge offers the rest of the program: the packaged endpoint and its command
// builder, the broker and runner of short adb commands, the private server's supervision, device
// lists and the server socket protocol, the control event and its adb fallback.

#include "adb/adb_command.hpp"
#include "adb/adb_error.hpp"
#include "adb/broker.hpp"
#include "adb/detail/transport_serial.hpp"
#include "adb/device_list.hpp"
#include "adb/input_event.hpp"
#include "adb/input_fallback.hpp"
#include "adb/packaged_endpoint.hpp"
#include "adb/port_probe.hpp"
#include "adb/private_server.hpp"
#include "adb/runner.hpp"
#include "adb/server_socket.hpp"
#include "adb/supervision.hpp"
#include "adb/transport_registry.hpp"
