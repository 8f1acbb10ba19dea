/*
 * Maps job ids to running tasks behind one poisonable lock, which each method takes for itself.
 * The token that `insert` hands out ties a later `remove_own` to that one registration, while
 * `remove` takes whatever is there and gives the task to its caller.
 */
#include "ai/studio/job_tables.hpp"

#include <stdexcept>
#include <utility>

namespace kavro::ai {

Result<std::uint64_t> AiJobRegistry::insert(const std::string& job_id, GenerationTask task) {
  auto jobs = jobs_.lock();
  if (!jobs)
    return fail(kAiJobsUnavailable);
  const std::uint64_t token = (*jobs)->next_token++;
  (*jobs)->entries.insert_or_assign(job_id, Entry{token, std::move(task)});
  return token;
}

Result<std::optional<GenerationTask>> AiJobRegistry::remove(std::string_view job_id) {
  auto jobs = jobs_.lock();
  if (!jobs)
    return fail(kAiJobsUnavailable);
  const auto found = (*jobs)->entries.find(job_id);
  if (found == (*jobs)->entries.end())
    return std::optional<GenerationTask>();
  GenerationTask task = std::move(found->second.task);
  (*jobs)->entries.erase(found);
  return std::optional<GenerationTask>(std::move(task));
}

Status AiJobRegistry::remove_own(std::string_view job_id, std::uint64_t token) {
  auto jobs = jobs_.lock();
  if (!jobs)
    return fail(kAiJobsUnavailable);
  const auto found = (*jobs)->entries.find(job_id);
  // If an id was registered as token 1 and again as token 2, a call with token 1 leaves the entry
  // alone and still succeeds.
  if (found != (*jobs)->entries.end() && found->second.token == token)
    (*jobs)->entries.erase(found);
  return {};
}

std::size_t AiJobRegistry::size() {
  auto jobs = jobs_.lock();
  return jobs ? (*jobs)->entries.size() : 0;
}

void AiJobRegistry::poison_for_test() {
  try {
    auto jobs = jobs_.lock();
    // Thrown while `jobs` is still alive, so that the lock is released by unwinding.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

} // namespace kavro::ai
