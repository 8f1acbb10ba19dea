/*
 * Turns a GstPromise callback into something a coroutine can await. The promise owns the sending
 * half of a oneshot channel; its change callback sends a copy of the reply, and freeing the
 * promise deletes the sender.
 */
#include "webrtc/detail/promise_reply.hpp"

#include "core/async/oneshot.hpp"

namespace kavro::webrtc {
namespace {

using ReplySender = async::oneshot::Sender<gst::StructurePtr>;

// The reply belongs to the promise, so the receiver gets its own copy.
void deliver(GstPromise* promise, gpointer sender) {
  const GstStructure* reply = gst_promise_get_reply(promise);
  static_cast<ReplySender*>(sender)->send(
      gst::StructurePtr(reply != nullptr ? gst_structure_copy(reply) : nullptr));
}

// An unanswered promise drops the sender, which the receiver sees as a missing reply.
void release(gpointer sender) {
  delete static_cast<ReplySender*>(sender);
}

} // namespace

boost::asio::awaitable<gst::StructurePtr>
await_promise_reply(const std::function<void(GstPromise*)>& emit) {
  auto [sender, receiver] = async::oneshot::channel<gst::StructurePtr>();
  GstPromise* promise =
      gst_promise_new_with_change_func(deliver, new ReplySender(std::move(sender)), release);
  emit(promise);
  // Dropped before waiting: a reference kept across the suspension would keep the sender alive,
  // and an unanswered promise would never wake the receiver.
  gst_promise_unref(promise);
  auto reply = co_await receiver.recv();
  if (!reply)
    co_return gst::StructurePtr();
  co_return std::move(*reply);
}

std::optional<std::string> reply_error(const GstStructure* reply) {
  if (reply == nullptr || !gst_structure_has_field(reply, "error"))
    return std::nullopt;
  GError* raw_error = nullptr;
  gst_structure_get(reply, "error", G_TYPE_ERROR, &raw_error, nullptr);
  gst::ErrorPtr error(raw_error);
  return gst::error_text(error.get(), "webrtcbin reported an error");
}

} // namespace kavro::webrtc
