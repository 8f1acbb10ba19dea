/*
 * Claims a list of phones through a small pool of coroutines that share one batch. Each worker
 * takes the next phone, posts its claim with retries, checks the reply and records the device id
 * in the map, then goes back for another. A phone's failure is added to the batch and does not
 * stop the others. When all workers have ended, the caller gets either the number of phones or the
 * first recorded failure.
 */
#include "cloud/device_claim.hpp"

#include "core/http/reason_phrase.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <optional>

namespace kavro::cloud {
namespace {

namespace asio = boost::asio;

// The claim body: the phone's fields without state and transport id, keys in byte order.
struct ClaimBody {
  std::string adb_serial;
  std::optional<std::string> android_version;
  std::optional<std::uint32_t> dpi;
  std::optional<std::uint32_t> height;
  std::optional<std::string> manufacturer;
  std::optional<std::string> model;
  std::optional<std::uint8_t> orientation;
  std::optional<std::string> usb_path;
  std::optional<std::uint32_t> width;

  static constexpr auto json_record = json::record(
      "struct ClaimBody", json::field("adb_serial", &ClaimBody::adb_serial),
      json::field("android_version", &ClaimBody::android_version),
      json::field("dpi", &ClaimBody::dpi), json::field("height", &ClaimBody::height),
      json::field("manufacturer", &ClaimBody::manufacturer),
      json::field("model", &ClaimBody::model), json::field("orientation", &ClaimBody::orientation),
      json::field("usb_path", &ClaimBody::usb_path), json::field("width", &ClaimBody::width));
};

// State shared by the workers without a lock, which relies on them all running on one strand. The
// client and the map are borrowed and must outlive the claims. The phone list must not change
// while workers run, because they hold references into it across suspensions.
struct Batch {
  url::Url claim_url;
  std::vector<device::UsbDeviceInfo> phones;
  CloudClient* client = nullptr;
  device::LocalDeviceMap* map = nullptr;
  http::Headers headers;
  ClaimSettings settings;
  std::size_t next = 0;
  std::vector<std::string> failures; // in finishing order
};

// Only transport errors and statuses outside 200 to 299 are retried. A 2xx reply ends the loop,
// and if its content then proves invalid the claim fails at once. With three failed attempts there
// are two pauses, 700 ms in all by default, and the error text names the third failure alone.
asio::awaitable<Status> claim_usb_device(Batch& batch, const device::UsbDeviceInfo& phone) {
  const std::string body = claim_body(phone);
  std::optional<CloudReply> answer;
  std::string last_failure;
  for (int attempt = 1; attempt <= kClaimAttempts; ++attempt) {
    auto reply = co_await batch.client->post(batch.claim_url, batch.headers, body);
    if (!reply) {
      last_failure = reply.error().message;
    } else if (reply->status >= 200 && reply->status <= 299) {
      answer = std::move(*reply);
      break;
    } else {
      last_failure = "HTTP " + http::status_text(reply->status);
    }
    // No pause follows the last attempt, since nothing comes after it.
    if (attempt < kClaimAttempts) {
      const async::TimeSource& time = *batch.settings.time;
      co_await time.sleep_until(time.now() + batch.settings.retry_pause);
    }
  }
  if (!answer)
    co_return fail(std::string(kClaimFailedPrefix) + last_failure);
  if (answer->body_error)
    co_return fail(std::string(kClaimReplyInvalidPrefix) + *answer->body_error);
  auto claimed = json::read_record<ClaimLocalResponse>(answer->body);
  if (!claimed)
    co_return fail(std::string(kClaimReplyInvalidPrefix) + claimed.error().message);
  // The reply must repeat the serial that was sent. Otherwise the device id could be recorded for
  // a different phone.
  if (claimed->adb_serial != phone.serial)
    co_return fail(kClaimReplyMismatch);
  co_return batch.map->record_claimed_device(claimed->device_id, phone.serial);
}

// Takes the next phone in list order until none is left.
asio::awaitable<void> claim_worker(std::shared_ptr<Batch> batch) {
  while (batch->next < batch->phones.size()) {
    // The test, the read and the increment run without a suspension between them, so two workers
    // on the strand can't take the same phone. With five phones and two workers, they start on 0
    // and 1, and whichever finishes first takes 2.
    const device::UsbDeviceInfo& phone = batch->phones[batch->next++];
    auto claimed = co_await claim_usb_device(*batch, phone);
    if (!claimed)
      batch->failures.push_back(std::move(claimed.error().message));
  }
}

} // namespace

std::string claim_body(const device::UsbDeviceInfo& phone) {
  // The values are matched to ClaimBody by position. Swapping two of the same type, such as dpi
  // and height, would still compile and send them under the wrong keys.
  return json::write_record(ClaimBody{phone.serial, phone.android_version, phone.dpi, phone.height,
                                      phone.manufacturer, phone.model, phone.orientation,
                                      phone.usb_path, phone.width});
}

asio::awaitable<Result<std::size_t>>
claim_usb_devices_with_retry(url::Url claim_url, std::vector<device::UsbDeviceInfo> phones,
                             CloudClient& client, std::string access_token,
                             std::string host_credential, std::size_t concurrency,
                             device::LocalDeviceMap& map, ClaimSettings settings) {
  const std::size_t count = phones.size();
  if (count == 0)
    co_return 0;
  // Each worker's frame holds its own share of the batch, so the batch lives as long as any worker
  // does.
  auto batch = std::make_shared<Batch>();
  batch->claim_url = std::move(claim_url);
  batch->phones = std::move(phones);
  batch->client = &client;
  batch->map = &map;
  batch->headers = {{"Authorization", "Bearer " + access_token},
                    {std::string(kHostCredentialHeader), std::move(host_credential)}};
  batch->settings = settings;

  // The workers share the calling task's strand: no thread or task of their own.
  const auto executor = co_await asio::this_coro::executor;
  // A concurrency of 0 gives one worker, and 8 with three phones gives three, so no worker starts
  // without a phone to take.
  const std::size_t workers = std::min(std::max<std::size_t>(concurrency, 1), count);
  using Operation = decltype(asio::co_spawn(executor, claim_worker(batch), asio::deferred));
  // The deferred operations do nothing when created. The workers start when the group below is
  // awaited.
  std::vector<Operation> operations;
  for (std::size_t i = 0; i < workers; ++i)
    operations.push_back(asio::co_spawn(executor, claim_worker(batch), asio::deferred));
  co_await asio::experimental::make_parallel_group(std::move(operations))
      .async_wait(asio::experimental::wait_for_all(), asio::deferred);
  if (!batch->failures.empty())
    co_return fail(std::move(batch->failures.front()));
  co_return count;
}

} // namespace kavro::cloud
