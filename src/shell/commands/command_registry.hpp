#pragma once

// The handlers behind the command table. Each module registers the handlers of its own rows at
// start-up (`register_<module>_commands(registry)`), so the shell never depends on the modules
// built after it; a row nobody registered answers like a name that is no command.
//
// A handler is a plain function of the command's arguments, in the table's reading order, with
// the application handle in front when it needs one:
//
//   Result<R> handler([AppHandle&,] A...)                    an inline or a serial command
//   boost::asio::awaitable<Result<R>> handler([AppHandle&,] A...)  a task command
//   boost::asio::awaitable<Result<R>> handler([AppHandle&,] JobRegistration, A...)
//                                                            a task command that starts a job
//
// R is written as compact JSON (void as null); a JsonText result is sent as it stands. add() checks
// the name, the execution mode (from the handler's return type), whether it starts a job (from its
// JobRegistration) and every argument's key and kind against the table, so a module cannot drift
// from the interface the front end relies on.
//
// Registration happens before the first invocation; afterwards the registry is only read.

#include "core/json/codec.hpp"
#include "core/json/writer.hpp"
#include "core/result.hpp"
#include "shell/commands/app_handle.hpp"
#include "shell/commands/arguments.hpp"
#include "shell/commands/command_table.hpp"
#include "shell/commands/invocation.hpp"
#include "shell/commands/job_registration.hpp"

#include <array>
#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace kavro::shell {

// One argument of a handler: its key, read as T.
template <class T> struct Arg { std::string_view key; };

template <class T> constexpr Arg<T> arg(std::string_view key) {
  return Arg<T>{key};
}

// Runs a command whose arguments are read from `reader` and yields its reply. A task command
// that starts a job is handed its registration (empty for any other).
using InlineRun = std::function<Reply(ArgumentReader& reader, AppHandle& app)>;
using TaskRun = std::function<boost::asio::awaitable<Reply>(ArgumentReader& reader, AppHandle& app,
                                                            JobRegistration job)>;

struct RegisteredCommand {
  const CommandSpec* spec = nullptr;
  InlineRun run_inline; // set for ExecutionMode::inline_call and ExecutionMode::serial
  TaskRun run_task;     // set for ExecutionMode::task
};

// What a handler declared, compared with the table at registration.
struct DeclaredArgument {
  std::string_view key;
  ArgumentKind kind;
};

// A result its handler has already written as compact JSON, through the writer its documents
// use (sorted free-form values, the documents' float notation), sent to the front end unchanged.
struct JsonText {
  std::string text;
};

namespace detail {

// What a handler's coroutine yields, or the handler's own result when it is no coroutine.
template <class T> struct Awaited {
  static constexpr bool is_awaitable = false;
  using type = T;
};
template <class T> struct Awaited<boost::asio::awaitable<T>> {
  static constexpr bool is_awaitable = true;
  using type = T;
};

template <class T> inline constexpr bool is_handler_result = false;
template <class T> inline constexpr bool is_handler_result<Result<T>> = true;

template <class Handler, class... A>
inline constexpr bool takes_job_registration =
    std::invocable<Handler&, AppHandle&, JobRegistration, A...> ||
    std::invocable<Handler&, JobRegistration, A...>;

// The handler with what it takes besides its arguments: the application handle, the job's
// registration.
template <class Handler, class... A>
decltype(auto) call_handler(Handler& handler, AppHandle& app, JobRegistration& job, A&&... values) {
  if constexpr (std::invocable<Handler&, AppHandle&, JobRegistration, A...>) {
    return handler(app, std::move(job), std::forward<A>(values)...);
  } else if constexpr (std::invocable<Handler&, JobRegistration, A...>) {
    return handler(std::move(job), std::forward<A>(values)...);
  } else if constexpr (std::invocable<Handler&, AppHandle&, A...>) {
    return handler(app, std::forward<A>(values)...);
  } else {
    return handler(std::forward<A>(values)...);
  }
}

template <class Handler, class... A>
using Returned = decltype(call_handler(std::declval<Handler&>(), std::declval<AppHandle&>(),
                                       std::declval<JobRegistration&>(), std::declval<A>()...));

template <class R> Reply to_reply(const Result<R>& result) {
  if (!result)
    return Reply::failure(result.error().message);
  if constexpr (std::is_void_v<R>) {
    return Reply::success("null");
  } else if constexpr (std::same_as<R, JsonText>) {
    return Reply::success(result->text);
  } else if constexpr (std::same_as<R, std::optional<JsonText>>) {
    return Reply::success(*result ? (*result)->text : std::string("null"));
  } else {
    std::string json;
    json::Writer writer(json);
    json::Codec<R>::write(writer, *result);
    return Reply::success(std::move(json));
  }
}

// Reads the arguments in order; the first failure ends the reading.
template <class... A, std::size_t... I>
Result<std::tuple<A...>> read_arguments(ArgumentReader& reader,
                                        const std::array<std::string_view, sizeof...(A)>& keys,
                                        std::index_sequence<I...>) {
  std::tuple<std::optional<A>...> read;
  std::optional<Error> failure;
  // && stops at the first argument that fails.
  const bool complete = ([&] {
    auto one = reader.read<A>(keys[I]);
    if (!one) {
      failure = std::move(one.error());
      return false;
    }
    std::get<I>(read).emplace(std::move(*one));
    return true;
  }() && ...);
  if (!complete)
    return fail(std::move(*failure));
  return std::tuple<A...>(std::move(*std::get<I>(read))...);
}

template <class... A>
Result<std::tuple<A...>> read_arguments(ArgumentReader& reader,
                                        const std::array<std::string_view, sizeof...(A)>& keys) {
  return read_arguments<A...>(reader, keys, std::index_sequence_for<A...>{});
}

template <class Handler, class... A>
Reply run_inline_command(Handler& handler, const std::array<std::string_view, sizeof...(A)>& keys,
                         ArgumentReader& reader, AppHandle& app) {
  auto values = read_arguments<A...>(reader, keys);
  if (!values)
    return Reply::failure(values.error().message);
  JobRegistration none;
  return to_reply(std::apply(
      [&](A&... value) { return call_handler(handler, app, none, std::move(value)...); }, *values));
}

// A coroutine of its own, so that the handler and the argument values live in its frame for as
// long as the handler's coroutine may refer to them. Arguments that cannot be read refuse the
// command before any job, and let the registration go with the frame.
template <class Handler, class... A>
boost::asio::awaitable<Reply>
run_task_command(Handler handler, std::array<std::string_view, sizeof...(A)> keys,
                 ArgumentReader& reader, AppHandle& app, JobRegistration job) {
  auto values = read_arguments<A...>(reader, keys);
  if (!values)
    co_return Reply::failure(values.error().message);
  auto result = co_await std::apply(
      [&](A&... value) { return call_handler(handler, app, job, std::move(value)...); }, *values);
  co_return to_reply(result);
}

} // namespace detail

class CommandRegistry {
public:
  CommandRegistry();

  // Registers the handler of the table's command `name`. Fails, registering nothing, for a name
  // that is not in the table, a command registered already, a handler whose mode or arguments
  // differ from the table's (a synchronous handler serves an inline or a serial row), or that
  // takes a job registration where the row starts no job or takes none where it does. The
  // registry keeps the first failure (status()), so a module registers its commands as a flat
  // list and gives status() at the end.
  template <class Handler, class... A>
  Status add(std::string_view name, Handler handler, Arg<A>... arguments) {
    static_assert((argument_kind_of<A>().has_value() && ...),
                  "an argument type that no kind of the command table describes");
    using Returned = detail::Returned<Handler, A...>;
    constexpr bool is_task = detail::Awaited<Returned>::is_awaitable;
    static_assert(detail::is_handler_result<typename detail::Awaited<Returned>::type>,
                  "a handler returns Result<R> or boost::asio::awaitable<Result<R>>");

    const std::array<DeclaredArgument, sizeof...(A)> declared{
        DeclaredArgument{arguments.key, *argument_kind_of<A>()}...};
    auto spec = check(name, is_task ? ExecutionMode::task : ExecutionMode::inline_call,
                      detail::takes_job_registration<Handler, A...>, declared);
    if (!spec) {
      if (first_failure_)
        first_failure_ = fail(spec.error());
      return fail(std::move(spec.error()));
    }

    const std::array<std::string_view, sizeof...(A)> keys{arguments.key...};
    RegisteredCommand command{*spec, {}, {}};
    if constexpr (is_task) {
      command.run_task = [handler = std::move(handler), keys](ArgumentReader& reader,
                                                              AppHandle& app, JobRegistration job) {
        return detail::run_task_command<Handler, A...>(handler, keys, reader, app, std::move(job));
      };
    } else {
      command.run_inline = [handler = std::move(handler), keys](ArgumentReader& reader,
                                                                AppHandle& app) mutable {
        return detail::run_inline_command<Handler, A...>(handler, keys, reader, app);
      };
    }
    store(std::move(command));
    return {};
  }

  // The first failure of an add, success while there was none.
  [[nodiscard]] const Status& status() const noexcept { return first_failure_; }

  // The registered command of that name, or nullptr (no command, or nobody registered it).
  [[nodiscard]] const RegisteredCommand* find(std::string_view name) const;

  // Every registered command, in the order of the table.
  [[nodiscard]] std::vector<const RegisteredCommand*> registered() const;

private:
  Result<const CommandSpec*> check(std::string_view name, ExecutionMode mode, bool takes_job,
                                   std::span<const DeclaredArgument> declared) const;
  void store(RegisteredCommand command);

  // By position in the table.
  std::vector<std::optional<RegisteredCommand>> slots_;
  Status first_failure_;
};

} // namespace kavro::shell
