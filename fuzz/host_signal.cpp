// One text frame of the host's signaling WebSocket, as the host reads what the cloud sends: the
// internally tagged message, its tag anywhere among the members, in object or array form.

#include "host/signaling/detail/host_signal.hpp"

#include "invariant.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  const auto read = kavro::host::read_host_signal(frame);
  // The frame is judged by its document alone: white space around it changes nothing.
  const auto spaced = kavro::host::read_host_signal(" \n" + std::string(frame) + "\t ");
  KAVRO_FUZZ_CHECK(read.has_value() == spaced.has_value());
  if (read)
    KAVRO_FUZZ_CHECK(read->kind.index() == spaced->kind.index());
  return 0;
}
