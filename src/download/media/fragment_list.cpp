/*
 * Fetches a list of URLs in order into one open part file and keeps a running byte total for the
 * job. Both download functions create the file and hand over to fetch_list_entries, which opens a
 * single writer, lets fetch_each_entry send the requests, then records the total and syncs the
 * file. Resolved fragments go through extra checks that playlist segments skip, as ListRules sets.
 * The total serves the job's progress and the size cap, and for fragments it starts at the bytes
 * already recorded, so it can exceed what this file holds.
 */
#include "download/media/fragment_list.hpp"

#include "core/async/runtime.hpp"
#include "core/fs/open_file.hpp"
#include "core/fs/unique_fd.hpp"
#include "core/text/decimal.hpp"

#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace kavro::download {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

constexpr std::string_view kBytesPrefix = "bytes=";

// Multiplies but stops at kMaxU64 instead of wrapping, so a huge declared length cannot turn into
// a small space request: 500 times 3 is 1500, while anything above kMaxU64 / 3 gives kMaxU64.
// `factor` must not be 0, as it divides.
std::uint64_t saturating_times(std::uint64_t value, std::uint64_t factor) {
  return value > kMaxU64 / factor ? kMaxU64 : value * factor;
}

// Strips the prefix as often as it is repeated, so "bytes=0-499" and "bytes=bytes=0-499" both give
// "0-499"; a range without it comes back unchanged.
std::string_view range_spec(std::string_view range) {
  while (range.starts_with(kBytesPrefix))
    range.remove_prefix(kBytesPrefix.size());
  return range;
}

// Created or truncated: nothing is ever appended to an earlier run's file, and a planted link
// is not followed.
asio::awaitable<Result<fs::UniqueFd>> create_list_part_file(const stdfs::path& part) {
  fs::UniqueFd fd = co_await async::run_blocking(
      [&part] { return fs::open_file(part, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644); });
  if (!fd)
    co_return fail(kSaveLocationUnwritable);
  co_return std::move(fd);
}

struct ListRules {
  // Fragments: the space for three times each answer's length, and a stop check before each.
  bool per_entry_checks = true;
};

// Every entry's body into `writer`, one after another; `total` counts on. Nothing here waits for
// the disk but a full pipeline.
asio::awaitable<Status> fetch_each_entry(const std::vector<Fragment>& entries,
                                         const stdfs::path& part, const fs::UniqueFd& fd,
                                         const std::string& job_id, const async::StopToken& stop,
                                         std::uint64_t& total, ListRules rules,
                                         fs::PieceWriter& writer, const MediaContext& context,
                                         const ListSettings& settings) {
  DownloadStateStore& store = context.store;
  ListProgress progress;
  for (const Fragment& entry : entries) {
    if (rules.per_entry_checks && stop.stop_requested())
      co_return fail(kCancelled);
    MediaRequest request;
    request.url = entry.url;
    request.range = entry.range;
    auto response =
        co_await send_media_request(std::move(request), context.request_headers, settings.network);
    if (!response)
      co_return fail(response.error());
    if (rules.per_entry_checks) {
      const auto length = text::parse_decimal_u64(
          read_header_text(response->headers, "content-length").value_or(""));
      // An answer without a readable length asks for 0 bytes; check_free_space still runs.
      const std::uint64_t needed = length ? saturating_times(*length, 3) : 0;
      if (auto space = co_await async::run_blocking(
              [&part, needed] { return check_free_space(part, needed); });
          !space)
        co_return space;
    }
    // Stays empty for an entry without a range and for a range fragment_range_length cannot read;
    // the length comparison below is then skipped.
    std::optional<std::uint64_t> expected;
    if (entry.range) {
      if (!fragment_answer_matches(*entry.range, response->status,
                                   read_header_text(response->headers, "content-range")))
        co_return fail(kFragmentRangeMismatch);
      expected = fragment_range_length(*entry.range);
    }
    PartFileStream target{std::nullopt, fd.get(), stop, job_id, total, &progress, &writer};
    auto written = co_await stream_body_to_part_file(std::move(target), std::move(*response), store,
                                                     settings.stream);
    if (!written)
      co_return fail(written.error());
    if (expected && *expected != *written)
      co_return fail(kFragmentIncomplete);
    // Compared before the addition, because the unsigned sum would wrap past kMaxU64 and slip
    // under the cap.
    if (*written > kMaxU64 - total)
      co_return fail(kDownloadSizeInvalid);
    total += *written;
    // The cap is on the running total, so many small entries reach it just as one large body does.
    if (total > kDownloadSizeCap)
      co_return fail(kOverSizeCap);
  }
  co_return Status();
}

asio::awaitable<Status> fetch_list_entries(const std::vector<Fragment>& entries,
                                           const stdfs::path& part, const fs::UniqueFd& fd,
                                           const std::string& job_id, const async::StopToken& stop,
                                           std::uint64_t total, ListRules rules,
                                           const MediaContext& context,
                                           const ListSettings& settings) {
  // One writer for the whole list, its bodies following one another into the same file; a body
  // waits for the disk only when the pipeline is full, not at its end. Every way out, a stop's
  // abort included, waits for what the bodies handed over: the file is synced, removed or
  // rewritten next. A write that failed came before whatever ended the list.
  const std::uint64_t start = total;
  // The lambda takes `total` by reference, so after the stream it holds the start plus each
  // finished body.
  auto streamed =
      co_await fs::stream_pieces(fd.get(), settings.stream.writing, [&](fs::PieceWriter& writer) {
        return fetch_each_entry(entries, part, fd, job_id, stop, total, rules, writer, context,
                                settings);
      });
  if (!streamed.writes)
    co_return fail(kDiskNotWritable);
  if (!streamed.stream)
    co_return streamed.stream;
  // The bodies may have left their final counts unsaved; the list's end always saves.
  if (!job_id.empty()) {
    if (auto recorded = co_await record_final_bytes(context.store, job_id, total, 0); !recorded)
      co_return recorded;
  }
  const int raw = fd.get();
  // Only what this run wrote: the file began empty, while `total` may count earlier bytes.
  // Starting from 1000, bodies of 300 and 200 give a total of 1500 and `brought` 500.
  const std::uint64_t brought = total - start;
  co_return co_await async::run_blocking(
      [raw, brought] { return sync_part_file(raw, brought, kDiskFlushFailed); });
}

} // namespace

Result<std::uint64_t> read_job_bytes(DownloadStateStore& store, std::string_view job_id) {
  return store.with([&](DownloadState& state) -> Result<std::uint64_t> {
    const Job* job = find_job(*state.snapshot, job_id);
    return job == nullptr ? 0 : job->bytes;
  });
}

std::optional<std::uint64_t> fragment_range_length(std::string_view range) {
  if (!range.starts_with(kBytesPrefix))
    return std::nullopt;
  range.remove_prefix(kBytesPrefix.size());
  const auto dash = range.find('-');
  if (dash == std::string_view::npos)
    return std::nullopt;
  const auto first = text::parse_decimal_u64(range.substr(0, dash));
  const auto last = text::parse_decimal_u64(range.substr(dash + 1));
  // Both ends are inclusive, so "bytes=100-199" gives 199 - 100 + 1 = 100. A difference of kMaxU64
  // is refused because adding 1 would wrap to 0.
  if (!first || !last || *last < *first || *last - *first == kMaxU64)
    return std::nullopt;
  return *last - *first + 1;
}

bool fragment_answer_matches(std::string_view range, int status,
                             std::optional<std::string_view> content_range) {
  if (status != 206)
    return false;
  // The closing slash keeps a longer number from passing: for "bytes=0-499" the answer "bytes
  // 0-499/8000" matches and "bytes 0-4999/8000" does not. The total after the slash is not
  // compared.
  const std::string expected = "bytes " + std::string(range_spec(range)) + "/";
  return content_range && content_range->starts_with(expected);
}

asio::awaitable<Status> download_segments(std::vector<Fragment> fragments, stdfs::path part,
                                          std::string job_id, async::StopToken stop,
                                          const MediaContext& context,
                                          const ListSettings& settings) {
  // Refused before the file is created, as create_list_part_file would empty an existing one.
  if (fragments.empty() || fragments.size() > kMaxFragments)
    co_return fail(kFragmentListInvalid);
  auto fd = co_await create_list_part_file(part);
  if (!fd)
    co_return fail(fd.error());
  DownloadStateStore& store = context.store;
  // Audio fragments fetched after the video take over its count here, though they go into a file
  // of their own.
  auto start = co_await async::run_blocking([&] { return read_job_bytes(store, job_id); });
  if (!start)
    co_return fail(start.error());
  co_return co_await fetch_list_entries(fragments, part, *fd, job_id, stop, *start, ListRules{},
                                        context, settings);
}

asio::awaitable<Status> download_playlist_segments(std::vector<std::string> urls, stdfs::path part,
                                                   std::string job_id, async::StopToken stop,
                                                   const MediaContext& context,
                                                   const ListSettings& settings) {
  auto fd = co_await create_list_part_file(part);
  if (!fd)
    co_return fail(fd.error());
  std::vector<Fragment> entries;
  entries.reserve(urls.size());
  // With no range, an entry sends none and skips the 206 and length checks.
  for (std::string& url : urls)
    entries.push_back(Fragment{std::move(url), std::nullopt});
  co_return co_await fetch_list_entries(entries, part, *fd, job_id, stop, 0,
                                        ListRules{.per_entry_checks = false}, context, settings);
}

} // namespace kavro::download
