/*
 * Turns JSON text into a value, or only checks it, with one walk that serves both. The walk asks
 * the text reader for brackets, scalars and keys and reports them to a builder, which either
 * assembles the value or drops everything. It keeps its own stack of open containers instead of
 * recursing. Whole documents go through parse, which also requires that nothing follows the value.
 */
#include "core/json/reader.hpp"

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kavro::json {
namespace {

using Members = Value::object_t::Container;

// Objects with more members than this find repeated keys through an index instead of a scan.
constexpr std::size_t indexed_object_size = 16;

// Builds the value as the reader walks the text. Every open container is held by a pointer into
// its parent, which stays valid because a parent is not touched while its child is open.
class ValueBuilder {
public:
  explicit ValueBuilder(DuplicateKeys duplicates) : duplicates_(duplicates) {}

  template <class Make> void scalar(Make&& make) { put(make()); }
  void open(char bracket) {
    Value& slot = put(bracket == '[' ? Value::array() : Value::object());
    open_.push_back(Frame{&slot, nullptr});
  }
  void key(std::string_view key) { key_.assign(key); }
  void close() { open_.pop_back(); }
  Value take() { return std::move(root_); }

private:
  struct Frame {
    Value* container;
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
  };

  Value& put(Value value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return root_;
    }
    // A container is placed in its parent when it opens, not when it closes, so its entries are
    // built in place.
    Frame& frame = open_.back();
    if (frame.container->is_array()) {
      auto& elements = frame.container->get_ref<Value::array_t&>();
      elements.push_back(std::move(value));
      return elements.back();
    }
    auto& members = static_cast<Members&>(frame.container->get_ref<Value::object_t&>());
    if (duplicates_ == DuplicateKeys::last_wins) {
      // A repeated key keeps its first place among the members and takes the later value; a
      // container opened there is filled in that same slot.
      if (Value* earlier = find(frame, members)) {
        *earlier = std::move(value);
        return *earlier;
      }
    }
    // emplace_back does not look for the key, so with keep_all repeated keys stand side by side.
    // key_ is moved from here and assigned anew before the next member.
    members.emplace_back(std::move(key_), std::move(value));
    if (frame.index)
      frame.index->emplace(members.back().first, members.size() - 1);
    return members.back().second;
  }

  Value* find(Frame& frame, Members& members) {
    // With 16 members held, the 17th key builds the index; from then on put() adds each new member
    // to it. It stores positions rather than pointers because the members may move when their
    // container grows.
    if (!frame.index && members.size() >= indexed_object_size) {
      frame.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
      for (std::size_t i = 0; i < members.size(); ++i)
        frame.index->emplace(members[i].first, i);
    }
    if (frame.index) {
      auto found = frame.index->find(key_);
      return found == frame.index->end() ? nullptr : &members[found->second].second;
    }
    for (auto& member : members) {
      if (member.first == key_)
        return &member.second;
    }
    return nullptr;
  }

  DuplicateKeys duplicates_;
  Value root_;
  std::vector<Frame> open_;
  std::string key_;
};

Value value_of(const Scalar& scalar) {
  struct Make {
    Value operator()(std::nullptr_t) const { return Value(); }
    Value operator()(bool value) const { return Value(value); }
    Value operator()(const Number& number) const {
      // The held type decides the kind of number in the Value: an unsigned 5 stays unsigned.
      return std::visit([](auto held) { return Value(held); }, number);
    }
    Value operator()(std::string_view text) const { return Value(std::string(text)); }
  };
  return std::visit(Make{}, scalar);
}

// Checks a value without keeping it.
struct DiscardingBuilder {
  // `make` is not called, so no Value is built for a scalar that has been read.
  template <class Make> void scalar(Make&&) {}
  void open(char) {}
  void key(std::string_view) {}
  void close() {}
};

// For [1,{"a":2}] the outer loop reads the bracket, 1, the brace and 2, each time stopping the
// inner loop at the value that follows. After 2 the inner loop closes the object and then the
// array, and the walk ends.
template <class Builder> ReadStatus read_any(TextReader& reader, Builder& builder) {
  // The brackets of the open containers, and whether each is still before its first entry.
  std::string open;
  std::vector<bool> first;
  while (true) {
    auto next = reader.peek();
    if (!next)
      return refuse(reader.error_at_peek(syntax::eof_while_parsing_value));
    if (*next == '[' || *next == '{') {
      if (auto entered = reader.enter(); !entered)
        return entered;
      builder.open(*next);
      open += *next;
      first.push_back(true);
    } else {
      auto scalar = reader.read_scalar();
      if (!scalar)
        return refuse(std::move(scalar.error()));
      builder.scalar([&] { return value_of(*scalar); });
    }
    // Close every container that ends here; stop where the next value begins.
    bool value_follows = false;
    // One value can end several containers: after the 1 in [[1]] this runs twice. An empty
    // container is closed in the same pass that opened it.
    while (!open.empty() && !value_follows) {
      bool is_first = first.back();
      if (open.back() == '[') {
        auto more = reader.next_element(is_first);
        if (!more)
          return refuse(std::move(more.error()));
        value_follows = *more;
      } else {
        auto key = reader.next_key(is_first);
        if (!key)
          return refuse(std::move(key.error()));
        if (*key) {
          builder.key(**key);
          if (auto colon = reader.read_colon(); !colon)
            return colon;
          value_follows = true;
        }
      }
      // An element of vector<bool> is a proxy and not a bool&, so the flag goes through a local
      // and is stored back before the next entry is asked for.
      first.back() = is_first;
      if (value_follows)
        break;
      reader.leave();
      auto ended = open.back() == '[' ? reader.end_array() : reader.end_object();
      if (!ended)
        return ended;
      builder.close();
      open.pop_back();
      first.pop_back();
    }
    // Nothing is open, so the one value is complete; text after it is left for the caller.
    if (open.empty())
      return {};
  }
}

} // namespace

ReadResult<Value> TextReader::read_value(DuplicateKeys duplicates) {
  ValueBuilder builder(duplicates);
  if (auto read = read_any(*this, builder); !read)
    return refuse(std::move(read.error()));
  return builder.take();
}

// The same walk as read_value, so both accept and refuse the same text.
ReadStatus TextReader::check_value() {
  DiscardingBuilder builder;
  return read_any(*this, builder);
}

Result<Value> parse(std::string_view text) {
  return parse(text, DuplicateKeys::last_wins);
}

Result<Value> parse(std::string_view text, DuplicateKeys duplicates) {
  TextReader reader(text);
  auto value = reader.read_value(duplicates);
  if (!value)
    return fail(value.error().to_error());
  // read_value stops at the end of the value, so text such as "1 2" is refused only here.
  if (auto end = reader.finish(); !end)
    return fail(end.error().to_error());
  return std::move(*value);
}

} // namespace kavro::json
