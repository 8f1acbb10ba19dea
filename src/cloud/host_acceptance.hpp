#pragma once

// The host acceptance self-test: without user interaction, checks that the private ADB server
// answers, that this PC is registered (registering it with the saved login when it is not) and
// that the host signaling connection comes up.

#include "cloud/cloud_client.hpp"
#include "core/async/time.hpp"
#include "core/result.hpp"
#include "host/signaling/host_signaling.hpp"
#include "shell/commands/app_handle.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kavro::cloud {

inline constexpr std::string_view kSelfRegistrationTokenPath =
    "/api/v1/hosts/self-registration-token";
inline constexpr std::string_view kAcceptanceHostName = "Kavro independent Host";
inline constexpr std::string_view kAdbProbeRequest = "000chost:version";
inline constexpr std::string_view kAdbExpectedReply = "OKAY00040029";
inline constexpr std::string_view kAdbDiagnosticFailed = "Private ADB diagnostic failed";
inline constexpr std::string_view kDeadlineElapsed = "deadline has elapsed";
inline constexpr std::string_view kLoginRequired = "Kavro login required";
inline constexpr std::string_view kInvalidSession = "Invalid Kavro session";
inline constexpr std::string_view kAccessTokenMissing = "Kavro access token missing";
inline constexpr std::string_view kForeignHostUrl = "Non-Kavro Host URL rejected";
inline constexpr std::string_view kSignalingDidNotConnect = "Kavro Host signaling did not connect";
inline constexpr std::string_view kConnectedStatusFile = "host/logs/signaling-connected.json";

struct HostAcceptanceOptions {
  // The cloud service's address; the token and register URLs are it plus their paths.
  std::string server_url;
  // The built-in signaling URL a configuration must name exactly.
  std::string signaling_url;
  CloudClientSettings client;
  host::HostSignalingOptions signaling;
  // The packaged scrcpy server's search when none.
  std::function<Result<std::filesystem::path>()> scrcpy_server_path;
  std::chrono::milliseconds settle{800};
  std::chrono::milliseconds adb_reply_limit{3000};
  std::chrono::milliseconds poll_interval{250};
  int polls = 40;
  const async::TimeSource* time = &async::steady_time();
};

// The built-in values: the profile's server, its signaling URL, 15 s per request, no proxy.
HostAcceptanceOptions built_in_acceptance_options();

// Success or the first failure's text. The private ADB server the run starts is stopped before
// it returns; one the device runtime already holds is used and left running. The signaling
// service it starts runs on `context`.
boost::asio::awaitable<Status> run_host_acceptance(shell::AppHandle& app,
                                                   host::HostContext context);
boost::asio::awaitable<Status> run_host_acceptance(shell::AppHandle& app, host::HostContext context,
                                                   HostAcceptanceOptions options);

} // namespace kavro::cloud
