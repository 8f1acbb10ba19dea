#pragma once

// The WebRTC transport as other modules use it: shard and single-device peers, their data
// channels, sample writing, connection waits and the Annex B splitter.

#include "webrtc/annexb.hpp"
#include "webrtc/connection.hpp"
#include "webrtc/ice_server.hpp"
#include "webrtc/sample_bytes.hpp"
#include "webrtc/sample_writing.hpp"
#include "webrtc/shard_channels.hpp"
#include "webrtc/shard_peer.hpp"
#include "webrtc/single_device_peer.hpp"
#include "webrtc/transport_error.hpp"
