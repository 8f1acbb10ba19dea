#pragma once

// webrtcbin answers its actions (set a description, create an answer) through a GstPromise on
// its own thread; the awaiting coroutine is resumed on its executor with a copy of the reply.

#include "webrtc/detail/gst_ptr.hpp"

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <gst/gst.h>
#include <optional>
#include <string>

namespace kavro::webrtc {

// The reply, or null when webrtcbin replied without a structure (the success of most actions)
// or dropped the promise unanswered.
boost::asio::awaitable<gst::StructurePtr>
await_promise_reply(const std::function<void(GstPromise*)>& emit);

// The text of the reply's "error" member, if it has one.
std::optional<std::string> reply_error(const GstStructure* reply);

} // namespace kavro::webrtc
