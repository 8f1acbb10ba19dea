#pragma once

// One call of the web front end as the IPC bridge hands it over: the command name, the argument
// payload, who sent it, and the channel its one reply goes back on. The invocation is owned by
// whoever holds it and is used up by its answer.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kavro::shell {

// The arguments as they arrived: the JSON text of one object (every call of the front end), or
// raw bytes, which the bridge can carry too but from which no argument can be read.
class Payload {
public:
  Payload() : content_(std::string("{}")) {}

  static Payload json_text(std::string text) { return Payload(std::move(text)); }
  static Payload raw_bytes(std::vector<std::uint8_t> bytes) { return Payload(std::move(bytes)); }

  [[nodiscard]] bool is_raw_bytes() const {
    return std::holds_alternative<std::vector<std::uint8_t>>(content_);
  }
  // The JSON text; empty for raw bytes.
  [[nodiscard]] std::string_view text() const {
    const auto* text = std::get_if<std::string>(&content_);
    return text != nullptr ? std::string_view(*text) : std::string_view();
  }

private:
  explicit Payload(std::variant<std::string, std::vector<std::uint8_t>> content)
      : content_(std::move(content)) {}

  std::variant<std::string, std::vector<std::uint8_t>> content_;
};

// Where the call came from, as the web view reports it.
struct InvocationSender {
  // The serialised origin of the calling frame ("scheme://host[:port]", or "null" when opaque).
  std::string origin;
  // Whether the calling frame is the page's main frame (not an embedded frame).
  bool main_frame = false;
};

// The answer to one call. The text is compact JSON either way: the result of a command that
// succeeded, or the error text as a JSON string, with which the front end's call is rejected.
struct Reply {
  bool ok = false;
  std::string json;

  static Reply success(std::string json) { return Reply{true, std::move(json)}; }
  // `text` written as a JSON string.
  static Reply failure(std::string_view text);

  friend bool operator==(const Reply&, const Reply&) = default;
};

// Carries the reply to the front end, with the bridge's own bookkeeping (calling view, callback
// identifiers) inside. It is called at most once, from whichever thread finishes the command.
using ReplyChannel = std::move_only_function<void(Reply)>;

struct Invocation {
  std::string command;
  Payload payload;
  InvocationSender sender;
  ReplyChannel reply;
};

// Sends the reply and uses the invocation up.
void answer(Invocation&& invocation, Reply reply);

} // namespace kavro::shell
