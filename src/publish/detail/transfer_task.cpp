/*
 * Keeps the stop handles of transfer jobs in one map behind a poisonable lock; every method but
 * remove hands a poisoned lock back to its caller as an error.
 */
#include "publish/detail/transfer_task.hpp"

namespace kavro::publish {

Status TransferJobRegistry::register_job(const std::string& id, async::StopSource stop) {
  auto jobs = jobs_.lock();
  if (!jobs)
    return fail(std::move(jobs.error()));
  (**jobs).insert_or_assign(id, std::move(stop));
  return {};
}

Result<bool> TransferJobRegistry::cancel(const std::string& id) {
  auto jobs = jobs_.lock();
  if (!jobs)
    return fail(std::move(jobs.error()));
  auto found = (*jobs)->find(id);
  if (found == (*jobs)->end())
    return false;
  // The entry stays in the map after the request, so cancelling the same id again still answers
  // true until remove erases it.
  found->second.request_stop();
  return true;
}

void TransferJobRegistry::remove(const std::string& id) {
  if (auto jobs = jobs_.lock())
    (*jobs)->erase(id);
}

Result<std::size_t> TransferJobRegistry::size() {
  auto jobs = jobs_.lock();
  if (!jobs)
    return fail(std::move(jobs.error()));
  return (*jobs)->size();
}

} // namespace kavro::publish
