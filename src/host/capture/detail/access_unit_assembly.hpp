#pragma once

// Cutting a raw H.264 byte stream into access units. A unit ends where the next picture begins:
// at a slice whose first_mb_in_slice is 0 (top bit of its second byte set) once the unit has a
// slice, or at an access unit delimiter once the unit holds anything. The boundary is seen as
// soon as the head of that NAL unit has arrived, so a unit is handed on one picture after its
// own start, not when the next picture's first NAL unit has fully arrived. Without delimiters,
// the SEI, parameter sets and other NAL units that H.264 puts at an access unit's start and that
// came after the last slice of a picture go with the next picture's unit: an encoder that sends
// its SPS and PPS before every IDR gets them once, in the keyframe, not trailing the picture
// before it and inserted again. Until the next slice shows that a new picture begins they stay
// in the unit, since a later slice of the same picture keeps them there.

#include "webrtc/sample_bytes.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kavro::host {

// The largest unit a track takes as one sample; a bigger one is dropped.
inline constexpr std::size_t kMaxAccessUnitBytes = 4194304;

struct CompletedUnit {
  webrtc::SampleBytes bytes;
  bool is_keyframe = false;
  // When the read that completed it returned; the reader stamps it, the assembler never does.
  std::chrono::steady_clock::time_point completed_by_read{};
};

// Appends the latest SPS and PPS in front of an IDR slice when the unit lacks them; gives the
// two flags afterwards.
struct ParameterSetFlags {
  bool sps_in_unit = false;
  bool pps_in_unit = false;
};
ParameterSetFlags
insert_missing_parameter_sets(std::vector<std::uint8_t>& unit, bool sps_in_unit, bool pps_in_unit,
                              const std::optional<std::vector<std::uint8_t>>& sps,
                              const std::optional<std::vector<std::uint8_t>>& pps);

class AccessUnitAssembler {
public:
  // Assembles one chunk; units it completes are appended to `completed`. True when a unit grew
  // past kMaxAccessUnitBytes and was dropped: the caller then waits for the next keyframe.
  bool push(std::span<const std::uint8_t> chunk, std::vector<CompletedUnit>& completed);
  // The stream ended: the NAL unit still open is complete, and so is the unit under
  // construction when it has a slice. The units this completes, in stream order.
  std::vector<CompletedUnit> finish();

private:
  void handle_nal(std::span<const std::uint8_t> nal, bool boundary_checked,
                  std::vector<CompletedUnit>& completed);
  void check_boundary(std::span<const std::uint8_t> head, std::vector<CompletedUnit>& completed);
  void complete(std::vector<CompletedUnit>& completed);
  void complete_before_next_picture(std::vector<CompletedUnit>& completed);
  void check_pending_head(std::vector<CompletedUnit>& completed);

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  std::vector<std::uint8_t> pending_;
  // The head of the NAL unit still open in `pending_` was already checked for a boundary.
  bool pending_checked_ = false;
  std::vector<std::uint8_t> unit_;
  bool first_unit_ = true;
  bool unit_started_ = false;
  bool oversized_ = false;
  bool dropped_ = false;
  bool has_slice_ = false;
  bool sps_in_unit_ = false;
  bool pps_in_unit_ = false;
  bool unit_is_keyframe_ = false;
  // Where the NAL units that open the next picture's unit begin, once one came after the unit's
  // last slice (else npos), and whether that tail holds an SPS and a PPS.
  std::size_t next_unit_start_ = npos;
  bool sps_in_tail_ = false;
  bool pps_in_tail_ = false;
  std::optional<std::vector<std::uint8_t>> sps_;
  std::optional<std::vector<std::uint8_t>> pps_;
};

// One publishing pass over the units completed since the last one: which of them go out.
// While awaiting a keyframe, or with 7 or more units (a backlog), only the units from the last
// keyframe on go out; a backlog without a keyframe goes nowhere and sets `awaiting_keyframe`.
std::vector<CompletedUnit> select_publishable_units(std::vector<CompletedUnit> units,
                                                    bool& awaiting_keyframe);

} // namespace kavro::host
