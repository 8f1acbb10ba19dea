/*
 * Builds failure replies as JSON strings and delivers a reply through its invocation's channel,
 * doing nothing without one.
 */
#include "shell/commands/invocation.hpp"

#include "core/json/writer.hpp"

namespace kavro::shell {

Reply Reply::failure(std::string_view text) {
  Reply reply;
  json::append_string(reply.json, text);
  return reply;
}

void answer(Invocation&& invocation, Reply reply) {
  ReplyChannel channel = std::move(invocation.reply);
  if (channel)
    channel(std::move(reply));
}

} // namespace kavro::shell
