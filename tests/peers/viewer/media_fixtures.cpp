/*
 * Generates encoded test media in memory by running short GStreamer pipelines to their end and
 * copying out each buffer. Both public functions only build a pipeline description; the shared
 * runner needs its appsink to be named "out". A description that yields no pipeline gives an empty
 * result.
 */
#include "tests/peers/viewer/viewer_peer.hpp"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <string>

namespace kavro::peers {
namespace {

std::vector<std::vector<std::uint8_t>> pull_all(const std::string& description) {
  gst_init(nullptr, nullptr);
  std::vector<std::vector<std::uint8_t>> out;
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (pipeline == nullptr) {
    if (error != nullptr)
      g_error_free(error);
    return out;
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  // The pull blocks until a sample or the end of the stream, where it returns null; num-buffers in
  // the descriptions makes that end come.
  while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      out.emplace_back(map.data, map.data + map.size);
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return out;
}

} // namespace

std::vector<std::vector<std::uint8_t>> make_h264_access_units(std::size_t count) {
  return pull_all("videotestsrc pattern=ball num-buffers=" + std::to_string(count) +
                  " ! video/x-raw,width=320,height=240,framerate=30/1 ! openh264enc gop-size=10 ! "
                  "h264parse config-interval=-1 ! "
                  "video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=out "
                  "sync=false");
}

// 960 samples at 48000 Hz last 20 ms, the same as frame-size, so one source buffer fills one Opus
// frame.
std::vector<std::vector<std::uint8_t>> make_opus_packets(std::size_t count) {
  return pull_all("audiotestsrc wave=sine num-buffers=" + std::to_string(count) +
                  " samplesperbuffer=960 ! audio/x-raw,rate=48000,channels=2 ! "
                  "opusenc frame-size=20 ! appsink name=out sync=false");
}

} // namespace kavro::peers
