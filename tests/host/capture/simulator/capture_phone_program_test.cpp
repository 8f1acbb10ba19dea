// Phones of the simulator program, outside this process, captured through the real adb server:
// several phones in one program, each streaming the packaged FFmpeg's fixture as a phone does.
#include "host/capture/detail/video_stream.hpp"
#include "mirror/video_readiness.hpp"
#include "tests/host/capture/simulator/capture_fixture.hpp"
#include "tests/host/capture/simulator/capture_programs.hpp"
#include "tests/support/waiting.hpp"
#include "webrtc/annexb.hpp"

#include <algorithm>

namespace kavro::host::testing {
namespace {

namespace asio = boost::asio;

// The first IDR slice of an Annex B stream.
std::vector<std::uint8_t> first_idr_of(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> splitter;
  for (auto& nal : webrtc::split_annexb_nal_units(splitter, bytes)) {
    // The low five bits of a NAL unit's first byte are its type, and 5 is an IDR slice: 0x65 &
    // 0x1F is 5, while a parameter set's 0x67 gives 7.
    if ((nal[0] & 0x1F) == 5)
      return nal;
  }
  return {};
}

struct StreamedNals {
  std::vector<int> types;
  std::vector<std::uint8_t> first_idr;
};

using capture_phone_program = CaptureSimulator;

// Two phones of one process are read in turn, and each must deliver the fixture's own first IDR
// slice. The fixture has 40 frames with an IDR every 20, so with one slice per frame the 25 slices
// read from each phone reach the second IDR at slice 21.
TEST_F(capture_phone_program, streams_the_fixture_from_each_phone_of_one_program) {
  const auto fixture = make_live_fixture(folder->path(), 40, 20);
  ASSERT_FALSE(fixture.empty()) << "the packaged FFmpeg could not make the fixture";
  const auto fixture_bytes = kavro::testing::read_file(fixture);
  const auto fixture_idr = first_idr_of(
      std::span(reinterpret_cast<const std::uint8_t*>(fixture_bytes.data()), fixture_bytes.size()));
  ASSERT_FALSE(fixture_idr.empty());
  constexpr std::size_t kPhones = 3;
  const auto program = start_phone_program(kPhones, fixture);
  ASSERT_EQ(program.serials.size(), kPhones) << program.error;
  const auto& serials = program.serials;

  for (const auto& phone : {serials.front(), serials.back()}) {
    const auto [types, first_idr] =
        run([](HostRuntime runtime, std::string phone) -> asio::awaitable<StreamedNals> {
          auto stream = co_await start_video_stream(
              runtime.context.push_locks(), runtime.adb, runtime.scrcpy_server_path,
              {.adb_serial = phone,
               .video_encoder = std::nullopt,
               .startup_timeout = kavro::testing::kGenerousLimit,
               .bit_rate = 2000000,
               .max_size = 900,
               .max_fps = 20,
               .key_frame_interval = 1});
          StreamedNals streamed;
          auto& types = streamed.types;
          // A coroutine cannot use the ASSERT macros, which leave with a plain return, so a failed
          // start is recorded and the empty result stops the test at the size check below.
          if (!stream) {
            ADD_FAILURE() << stream.error().text();
            co_return streamed;
          }
          std::vector<std::uint8_t> buffer(65536), splitter;
          std::size_t slices = 0;
          // Only slices count towards the 25, so parameter sets and anything else are recorded in
          // types without shortening the read. A read error or the end of the stream also leaves
          // the loop, with fewer.
          while (slices < 25) {
            auto read = co_await mirror::read_scrcpy_socket(stream->video_socket, buffer);
            if (!read || *read == 0)
              break;
            for (const auto& nal :
                 webrtc::split_annexb_nal_units(splitter, std::span(buffer).first(*read))) {
              types.push_back(nal[0] & 0x1F);
              if (types.back() == 5 && streamed.first_idr.empty())
                streamed.first_idr = nal;
              slices += types.back() == 1 || types.back() == 5;
            }
          }
          (void)co_await mirror::stop_scrcpy_server(std::move(*stream));
          co_return streamed;
        }(runtime(), phone));
    // Stops here on a short stream, because the checks below index types[0] to types[2].
    ASSERT_GE(types.size(), 25u) << phone;
    // Parameter sets once at the start, as phone encoders send them, and no delimiters.
    EXPECT_EQ(types[0], 7) << phone;
    EXPECT_EQ(types[1], 8) << phone;
    EXPECT_EQ(types[2], 5) << phone;
    // Type 9 is the access unit delimiter, which make_live_fixture has FFmpeg insert; it must be
    // gone from what the phone streams.
    EXPECT_EQ(std::count(types.begin(), types.end(), 9), 0) << phone;
    EXPECT_GE(std::count(types.begin(), types.end(), 5), 2) << phone;
    EXPECT_EQ(first_idr, fixture_idr) << phone;
  }
  EXPECT_TRUE(forwards_become_empty());
}

} // namespace
} // namespace kavro::host::testing
