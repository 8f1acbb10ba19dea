#pragma once

// What a caught exception says, for the places that turn an exception that escaped its work back
// into an answer: a command's reply, a job's stored outcome, a task's failure.

#include <exception>
#include <optional>
#include <string>

namespace kavro {

// The exception's what() as valid UTF-8 (invalid sequences replaced); none for a null pointer
// and for an exception that is no std::exception.
std::optional<std::string> exception_text(const std::exception_ptr& thrown);

} // namespace kavro
