// The encoder listing and a video server behind its forward, against the emulated server.
#include "adb/packaged_endpoint.hpp"
#include "adb/private_adb.hpp"
#include "core/async/task.hpp"
#include "mirror/encoders.hpp"
#include "mirror/launch_options.hpp"
#include "mirror/placement.hpp"
#include "mirror/scrcpy_adb.hpp"
#include "mirror/server_session.hpp"
#include "mirror/video_readiness.hpp"
#include "tests/mirror/simulator/mirror_fixture.hpp"
#include "tests/support/waiting.hpp"

#include <functional>
#include <string>
#include <vector>

namespace kavro::mirror::testing {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Listing goes through the engine in one call, while a video start is put together here from the
// engine's separate steps. start_video() blocks until that start has ended; starting_video() hands
// out the coroutine, so that a case can spawn it and act on the server in the meantime.
class video_server : public MirrorSimulator {
public:
  ScrcpyResult<std::vector<VideoEncoderInfo>> list() {
    return run(list_video_encoders(push_locks, adb(), server_file(), serial));
  }

  ScrcpyResult<VideoServerSession> start_video(std::chrono::nanoseconds startup_timeout) {
    return run(starting_video(startup_timeout));
  }

  // A video capture server started in its one-line form behind a fresh forward, then the wait
  // for its stream; gives the session or the wait's error.
  asio::awaitable<ScrcpyResult<VideoServerSession>>
  starting_video(std::chrono::nanoseconds startup_timeout) {
    // The outer function is no coroutine: it returns the lambda's awaitable, and the lambda object
    // is gone before the body runs. The fixture and the timeout are therefore parameters, which
    // the coroutine frame keeps; captures would dangle.
    return [](video_server& test, std::chrono::nanoseconds startup_timeout)
               -> asio::awaitable<ScrcpyResult<VideoServerSession>> {
      // The launch line names the server file as its CLASSPATH, so the file has to be on the phone
      // before the launch.
      auto placed = co_await ensure_scrcpy_server_on_device(test.push_locks, test.adb(),
                                                            test.server_file(), test.serial);
      if (!placed)
        co_return fail(placed.error());
      auto port = reserve_local_port();
      if (!port)
        co_return fail(port.error());
      // The forward and the launch options get the same id, since it names the socket on the phone
      // that both sides must agree on.
      const auto id = draw_session_id();
      // The forward is made before the server is launched, so the connection attempts below have a
      // local port to go to from the start.
      auto forwarded = co_await create_adb_forward(test.adb(), test.serial, *port, id);
      if (!forwarded)
        co_return fail(forwarded.error());
      const VideoStreamConfig config{.adb_serial = test.serial,
                                     .video_encoder = std::nullopt,
                                     .startup_timeout = startup_timeout,
                                     .bit_rate = 2000000,
                                     .max_size = 720,
                                     .max_fps = 30,
                                     .key_frame_interval = 2};
      auto process = co_await spawn_adb_shell(test.adb(), test.serial,
                                              launch_line(video_capture_options(id, config)));
      if (!process)
        co_return fail(process.error());
      // The session takes over the process along with the adb, serial and port that identify its
      // forward, so the two can be ended together.
      ServerSession server(std::move(*process), test.adb(), test.serial, *port);
      // The wait is handed the process as well as the address, so a server that exits ends the
      // wait at once instead of letting it run to the timeout.
      auto socket = co_await wait_for_video_stream(
          startup_timeout, tcp::endpoint(asio::ip::address_v4::loopback(), *port), server.server());
      if (!socket)
        co_return fail(socket.error());
      co_return VideoServerSession{std::move(server), std::move(*socket)};
    }(*this, startup_timeout);
  }
};

TEST_F(video_server, lists_the_h264_encoders_the_server_prints) {
  // The warning shares the run with the listing and must not turn up as an encoder or spoil the
  // parsing.
  server->configure([](auto& config) { config.listing_noise = "a warning on stderr\n"; });
  const auto encoders = list();
  ASSERT_TRUE(encoders) << encoders.error().text();
  const std::vector<VideoEncoderInfo> expected{{"c2.qti.avc.encoder", "hardware"},
                                               {"OMX.google.h264.encoder", "software"}};
  EXPECT_EQ(*encoders, expected);
  const auto launches = server->record().launches;
  ASSERT_EQ(launches.size(), 1u);
  // The listing launch takes no session id, so the expected line can be built without reading
  // anything back from the server.
  EXPECT_EQ(launch_line_on_phone(), launch_words(encoder_listing_options()));
  // No port, no forward.
  EXPECT_TRUE(forwards().empty());
}

TEST_F(video_server, listing_that_fails_without_encoders_reports_its_output) {
  server->configure([](auto& config) {
    config.encoders.clear();
    config.listing_exit_code = 1;
    config.listing_noise = std::string(600, 'e');
  });
  const auto failed = list();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ScrcpyErrorKind::Process);
  // The heading checked below is 39 bytes long and the noise 600, so the output has at least 639
  // bytes. The detail keeps the first 500, which leaves the heading at its front.
  EXPECT_EQ(failed.error().detail.size(), 500u);
  EXPECT_TRUE(failed.error().detail.starts_with("[server] INFO: List of video encoders:\n"));

  // Exit status 0 without encoder lines is an empty list.
  server->configure([](auto& config) { config.listing_exit_code = 0; });
  // The encoders are still cleared and the noise is still set, because the second configuration
  // changes only the exit code. The exit code alone therefore decides between an error and an
  // empty list.
  const auto empty = list();
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->empty());
}

TEST_F(video_server, listing_refuses_what_is_missing_before_touching_the_phone) {
  // This path serves as the adb program in the first call and as the server file in the second.
  // Each call has just one wrong argument, so its error can be put down to that one.
  const auto missing = server_file().parent_path() / "none";
  EXPECT_EQ(
      run(list_video_encoders(push_locks, adb_at(missing), server_file(), serial)).error().text(),
      "adb missing");
  EXPECT_EQ(run(list_video_encoders(push_locks, adb(), missing, serial)).error().text(),
            "scrcpy server missing");
  // A serial made only of white space counts as empty.
  EXPECT_EQ(run(list_video_encoders(push_locks, adb(), server_file(), " \t")).error().text(),
            "video stream did not become ready: empty adb serial");
  EXPECT_TRUE(phone->record().shell.empty());
}

TEST_F(video_server, stream_starts_with_its_first_byte_still_unread) {
  const std::string fixture = h264_fixture();
  // This ends the case when the fixture could not be made, and it leaves room for the four-byte
  // start code checked below.
  ASSERT_GT(fixture.size(), 4u);
  server->configure([&](auto& config) {
    config.video = fixture;
    // The delay makes the first connection attempts meet a forward with no server behind it, so
    // the wait has to try again.
    config.startup_delay = 300ms;
  });
  auto session = start_video(kavro::testing::kGenerousLimit);
  ASSERT_TRUE(session) << session.error().text();

  std::string received;
  std::array<std::uint8_t, 4096> buffer{};
  // A TCP read may return any part of the stream, so the pieces are gathered until the expected
  // length is reached.
  while (received.size() < fixture.size()) {
    auto n = run(read_scrcpy_socket(session->video_socket, buffer));
    ASSERT_TRUE(n) << n.error().text();
    // Zero bytes mean that the server closed the stream early. Without this check the loop would
    // never end.
    ASSERT_GT(*n, 0u);
    received.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  // Compared without printing: the stream is binary and long.
  EXPECT_EQ(received.size(), fixture.size());
  EXPECT_TRUE(received == fixture);
  // The stream opens with the start code 0 0 0 1. Had the wait for the stream consumed the byte it
  // waited for, the data would begin with 0 0 1.
  EXPECT_TRUE(received.starts_with(std::string("\0\0\0\x01", 4)));

  const auto launch = server->record().launches.back().options;
  EXPECT_EQ(launch.at("raw_stream"), "true");
  // The interval of 2 comes from key_frame_interval in the configuration that starting_video()
  // builds.
  EXPECT_EQ(launch.at("video_codec_options"), "i-frame-interval=2,profile=1,level=2048");

  // Stopping it ends the server and removes its forward.
  EXPECT_TRUE(run(stop_scrcpy_server(std::move(*session))));
  // A single look is enough, because stopping was awaited and the forward is gone by the time it
  // returns.
  EXPECT_TRUE(forwards().empty());
}

TEST_F(video_server, silent_server_runs_out_the_startup_timeout) {
  server->configure([](auto& config) { config.never_listen = true; });
  const auto began = Clock::now();
  // The timeout is short because this case must run it out in full. Connecting to the forward
  // succeeds even with no server behind it, so only a byte of video counts as a start.
  auto session = start_video(800ms);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().text(),
            "video stream did not become ready: ADB tunnel opened but no video bytes arrived");
  EXPECT_GE(Clock::now() - began, 800ms);
}

TEST_F(video_server, a_server_that_ends_before_its_first_byte_says_when_it_ended) {
  struct Case {
    const char* name;
    std::function<void(scrcpy::ServerConfig&)> phone;
    // The server's process is ended once it has taken the stream's connection, which stays open.
    bool end_once_connected;
    std::string_view text;
  };
  const std::vector<Case> cases{
      // adb takes each connection to the forward and closes it, as before a server listens.
      {"ends before it listens", [](auto& config) { config.exit_at_once = true; }, false,
       kExitedBeforeStreaming},
      {"ends holding the connection it took",
       [](auto& config) { config.silent_first_connections = 1; }, true, kExitedBeforeFirstFrame},
  };
  for (const auto& c : cases) {
    server->configure([&](scrcpy::ServerConfig& config) {
      // Settings last from one configuration to the next, so they are reset first; otherwise the
      // second case would still exit at once.
      config = {};
      c.phone(config);
    });
    // Each case ends by the server's end, never by the startup timeout.
    auto starting =
        async::spawn(async::default_runtime(), starting_video(kavro::testing::kGenerousLimit));
    if (c.end_once_connected) {
      // The server must have taken the connection before it is stopped. If it ended earlier, the
      // start would report the first case's error instead.
      ASSERT_TRUE(server->wait_for([](const auto& record) { return record.refused == 1; },
                                   kavro::testing::kHang))
          << c.name;
      server->stop_running();
    }
    auto ended = run(starting.join());
    // The outer result says whether the spawned task ran to its end, the inner one whether the
    // video start succeeded.
    ASSERT_TRUE(ended) << c.name << ": " << ended.error().message;
    ASSERT_FALSE(*ended) << c.name;
    EXPECT_EQ(ended->error().text(), "video stream did not become ready: " + std::string(c.text))
        << c.name;
  }
}

TEST_F(video_server, audio_stream_is_framed_opus_from_its_first_byte) {
  const auto frames = run([](video_server& test) -> asio::awaitable<ScrcpyResult<std::string>> {
    auto placed = co_await ensure_scrcpy_server_on_device(test.push_locks, test.adb(),
                                                          test.server_file(), test.serial);
    if (!placed)
      co_return fail(placed.error());
    // This helper makes the session id and the port itself and passes the id to the callback, so
    // that the options carry the id the forward was made with.
    auto server = co_await start_forwarded_server(
        test.adb(), test.serial, [](std::uint32_t id) { return audio_capture_options(id, 64000); });
    if (!server)
      co_return fail(server.error());
    ServerSession session(std::move(server->server), test.adb(), test.serial, server->port);
    auto socket = co_await wait_for_video_stream(
        kavro::testing::kGenerousLimit,
        tcp::endpoint(asio::ip::address_v4::loopback(), server->port), session.server());
    if (!socket)
      co_return fail(socket.error());
    std::string received;
    std::array<std::uint8_t, 64> buffer{};
    // Fifteen bytes are 8 for the time, 4 for the size and 3 for the packet. The buffer can take
    // more than that, and any surplus would show in the comparison below.
    while (received.size() < 15) {
      auto n = co_await read_scrcpy_socket(*socket, buffer);
      if (!n)
        co_return fail(n.error());
      // An early end of the stream leaves the loop with what has arrived, and the comparison then
      // shows what is lacking.
      if (*n == 0)
        break;
      received.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    co_return received;
  }(*this));
  ASSERT_TRUE(frames) << frames.error().text();
  // Presentation time 0, size 3, then the packet: no dummy byte, no codec header.
  EXPECT_EQ(*frames, std::string("\0\0\0\0\0\0\0\0\0\0\0\x03\xF8\xFF\xFE", 15));
}

// Every adb run of the engine goes through the private adb it is handed: one whose endpoint was
// never set up runs nothing, while the test program's, which the phone is registered on, serves it.
TEST_F(video_server, adb_runs_go_through_the_private_adb_they_are_handed) {
  adb::PrivateAdb unset(1, [](std::string_view) -> Status { return {}; });
  // The adb path is the working one, so the private adb is the only thing that differs from a
  // normal run.
  const adb::AdbTool elsewhere{&unset, adb_path()};
  // The calls return results of different types, so each is turned into text. A call that wrongly
  // succeeds becomes "succeeded", which does not contain the expected error and fails the check.
  const auto text = [](const auto& result) {
    return result ? std::string("succeeded") : result.error().text();
  };
  struct Case {
    std::string name;
    std::function<std::string()> outcome;
  };
  // The entries cover a plain command, a forward, a shell process and a server process, each
  // started by a different engine function.
  const Case cases[] = {
      {"command",
       [&] {
         return text(
             run(run_scrcpy_adb(kavro::testing::kGenerousLimit, elsewhere, serial, {"get-state"})));
       }},
      {"forward", [&] { return text(run(create_adb_forward(elsewhere, serial, 27183, 1))); }},
      {"shell", [&] { return text(run(spawn_adb_shell(elsewhere, serial, "true"))); }},
      {"server", [&] { return text(run(spawn_scrcpy_server(elsewhere, serial, {"true"}))); }},
  };
  for (const auto& c : cases) {
    const auto outcome = c.outcome();
    EXPECT_NE(outcome.find(adb::kEndpointUninitialized), std::string::npos)
        << c.name << ": " << outcome;
  }
  EXPECT_TRUE(forwards().empty());
  // The same command as in the first entry works through the test program's private adb, so the
  // failures above are not the phone's doing. The result comes without the line end that adb
  // prints.
  EXPECT_EQ(run(run_scrcpy_adb(kavro::testing::kGenerousLimit, adb(), serial, {"get-state"})),
            "device");
}

TEST_F(video_server, emulated_server_refuses_a_missing_file_and_another_version) {
  // The words are written out here because the version is what varies. It is the first argument
  // after the class name, where the server compares it with its own.
  auto launch = [&](std::string version) {
    std::vector<std::string> args{"shell",
                                  "CLASSPATH=" + std::string(kJar),
                                  "app_process",
                                  "/",
                                  "com.genymobile.scrcpy.Server",
                                  std::move(version),
                                  "list_encoders=true"};
    return run(run_scrcpy_adb(kavro::testing::kGenerousLimit, adb(), serial, std::move(args)));
  };
  // Nothing has placed the file yet, so even the matching version fails at loading the class.
  const auto missing = launch("3.3.4");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().detail.find("Could not find or load main class"), std::string::npos);

  ASSERT_TRUE(run(ensure_scrcpy_server_on_device(push_locks, adb(), server_file(), serial)));
  // The file is on the phone now, so only the version can be the reason for the refusal. The last
  // launch differs from this one in nothing but its version and succeeds.
  const auto other = launch("3.3.3");
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().detail.find("does not match the client (3.3.3)"), std::string::npos);
  EXPECT_TRUE(launch("3.3.4"));
}

TEST_F(video_server, non_waiting_write_and_read_of_a_closed_peer) {
  run([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // Port 0 lets the system choose a free port, which the connect below reads back from the
    // acceptor.
    tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket host(executor);
    // The system completes a connection to a listening socket before anyone accepts it, so
    // connecting and accepting one after the other in a single coroutine does not block.
    co_await host.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket phone = co_await acceptor.async_accept(asio::use_awaitable);
    const std::array<std::uint8_t, 3> bytes{1, 2, 3};
    // The connection is new and its send buffer empty, so all three bytes fit without waiting.
    auto written = try_write_scrcpy_socket(host, bytes);
    EXPECT_TRUE(written && *written == 3);
    // This closes only the sending direction, which the host sees as the end of the stream. The
    // read reports that as zero bytes and not as an error.
    phone.shutdown(tcp::socket::shutdown_send);
    std::array<std::uint8_t, 8> buffer{};
    auto read = co_await read_scrcpy_socket(host, buffer);
    EXPECT_TRUE(read && *read == 0);
  }());
}

} // namespace
} // namespace kavro::mirror::testing
