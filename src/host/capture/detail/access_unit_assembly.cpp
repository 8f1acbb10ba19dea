/*
 * Turns chunks of H.264 bytes into access units and picks which of them to publish. push() has the
 * splitter cut finished NAL units out of pending_, handle_nal() adds them to unit_, and complete()
 * hands the unit on or drops it. The head of the NAL unit still arriving is checked early, and
 * pending_checked_ remembers that. The latest SPS and PPS outlive their units, ready for an IDR
 * slice that comes without them.
 */
#include "host/capture/detail/access_unit_assembly.hpp"

#include "webrtc/annexb.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace kavro::host {
namespace {

constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
constexpr std::size_t kFirstUnitCapacity = 262144;
constexpr std::size_t kBacklogUnits = 7;

constexpr std::uint8_t kSps = 7;
constexpr std::uint8_t kPps = 8;
constexpr std::uint8_t kIdr = 5;
constexpr std::uint8_t kDelimiter = 9;

// Needs at least one byte; 0x65 gives 5 (IDR) and 0x67 gives 7 (SPS).
std::uint8_t nal_type(std::span<const std::uint8_t> nal) {
  return nal[0] & 0x1F;
}
bool is_slice(std::uint8_t type) {
  return type >= 1 && type <= 5;
}
// After a picture's last slice, the first of these begins the next access unit: SEI, SPS, PPS,
// and the prefix, subset SPS and reserved types 14 to 18.
bool opens_access_unit(std::uint8_t type) {
  return type == 6 || type == kSps || type == kPps || (type >= 14 && type <= 18);
}

void append_nal(std::vector<std::uint8_t>& unit, std::span<const std::uint8_t> nal) {
  unit.insert(unit.end(), std::begin(kStartCode), std::end(kStartCode));
  unit.insert(unit.end(), nal.begin(), nal.end());
}

// The length of the start code the splitter's buffer begins with, or 0.
std::size_t leading_start_code(const std::vector<std::uint8_t>& buffer) {
  if (buffer.size() >= 3 && buffer[0] == 0 && buffer[1] == 0 && buffer[2] == 1)
    return 3;
  if (buffer.size() >= 4 && buffer[0] == 0 && buffer[1] == 0 && buffer[2] == 0 && buffer[3] == 1)
    return 4;
  return 0;
}

} // namespace

ParameterSetFlags
insert_missing_parameter_sets(std::vector<std::uint8_t>& unit, bool sps_in_unit, bool pps_in_unit,
                              const std::optional<std::vector<std::uint8_t>>& sps,
                              const std::optional<std::vector<std::uint8_t>>& pps) {
  if (!sps_in_unit && sps) {
    append_nal(unit, *sps);
    sps_in_unit = true;
  }
  if (!pps_in_unit && pps) {
    append_nal(unit, *pps);
    pps_in_unit = true;
  }
  return {sps_in_unit, pps_in_unit};
}

void AccessUnitAssembler::complete(std::vector<CompletedUnit>& completed) {
  if (oversized_) {
    dropped_ = true;
    unit_.clear();
  } else {
    completed.push_back(
        {std::make_shared<const std::vector<std::uint8_t>>(std::move(unit_)), unit_is_keyframe_});
    unit_ = {};
  }
  unit_started_ = false;
  oversized_ = false;
  has_slice_ = false;
  sps_in_unit_ = false;
  pps_in_unit_ = false;
  unit_is_keyframe_ = false;
  next_unit_start_ = npos;
  sps_in_tail_ = false;
  pps_in_tail_ = false;
}

// complete() resets the tail's offset and flags, so they are used or saved before it and the flags
// restored after it. If an SPS begins at byte 5000 after the last slice, the finished unit keeps
// bytes 0 to 4999 and the next one starts with that SPS. An oversized unit was already cleared and
// leaves no tail.
void AccessUnitAssembler::complete_before_next_picture(std::vector<CompletedUnit>& completed) {
  std::vector<std::uint8_t> tail;
  const bool sps = sps_in_tail_;
  const bool pps = pps_in_tail_;
  if (!oversized_ && next_unit_start_ < unit_.size()) {
    tail.assign(unit_.begin() + static_cast<std::ptrdiff_t>(next_unit_start_), unit_.end());
    unit_.resize(next_unit_start_);
  }
  complete(completed);
  if (tail.empty())
    return;
  unit_ = std::move(tail);
  unit_started_ = true;
  sps_in_unit_ = sps;
  pps_in_unit_ = pps;
}

void AccessUnitAssembler::check_boundary(std::span<const std::uint8_t> head,
                                         std::vector<CompletedUnit>& completed) {
  const auto type = nal_type(head);
  // A first macroblock number of 0 is coded as a single 1 bit, so a second byte of 0x88 starts a
  // picture and 0x42 continues one. Asking for has_slice_ keeps a picture's first slice from being
  // cut off from the parameter sets before it.
  if (is_slice(type) && head.size() >= 2 && (head[1] & 0x80) != 0 && has_slice_)
    complete_before_next_picture(completed);
  else if (type == kDelimiter && unit_started_)
    complete(completed);
}

void AccessUnitAssembler::handle_nal(std::span<const std::uint8_t> nal, bool boundary_checked,
                                     std::vector<CompletedUnit>& completed) {
  if (!boundary_checked)
    check_boundary(nal, completed);
  if (first_unit_) {
    unit_.reserve(kFirstUnitCapacity);
    first_unit_ = false;
  }
  const auto type = nal_type(nal);
  if (type == kIdr) {
    const auto flags = insert_missing_parameter_sets(unit_, sps_in_unit_, pps_in_unit_, sps_, pps_);
    sps_in_unit_ = flags.sps_in_unit;
    pps_in_unit_ = flags.pps_in_unit;
    // A decoder cannot start at an IDR without both sets, so a unit that lacks one, with none
    // stored either, does not count as a keyframe.
    unit_is_keyframe_ = sps_in_unit_ && pps_in_unit_;
  } else if (type == kSps) {
    // Stored ahead of the size check, so the set survives when its unit is dropped.
    sps_.emplace(nal.begin(), nal.end());
    sps_in_unit_ = true;
  } else if (type == kPps) {
    pps_.emplace(nal.begin(), nal.end());
    pps_in_unit_ = true;
  }
  unit_started_ = true;
  // The start code counts too: with 4194200 bytes in the unit, a NAL unit of 100 still fits and
  // one of 101 does not. has_slice_ is kept up even then, so that the next picture's first slice
  // still ends the oversized unit.
  if (oversized_ || unit_.size() + sizeof kStartCode + nal.size() > kMaxAccessUnitBytes) {
    oversized_ = true;
    unit_.clear();
    has_slice_ = has_slice_ || is_slice(type);
    return;
  }
  if (is_slice(type)) {
    // A later slice of the same picture: what came between its slices stays in it.
    has_slice_ = true;
    next_unit_start_ = npos;
    sps_in_tail_ = false;
    pps_in_tail_ = false;
  } else if (has_slice_ && (next_unit_start_ != npos || opens_access_unit(type))) {
    // Set before the NAL unit is appended, so the offset points at its start code. Whatever
    // follows joins the tail, until a further slice of the same picture cancels it.
    if (next_unit_start_ == npos)
      next_unit_start_ = unit_.size();
    sps_in_tail_ = sps_in_tail_ || type == kSps;
    pps_in_tail_ = pps_in_tail_ || type == kPps;
  }
  append_nal(unit_, nal);
}

void AccessUnitAssembler::check_pending_head(std::vector<CompletedUnit>& completed) {
  const std::size_t code = leading_start_code(pending_);
  if (code == 0) {
    // Nothing open, or the splitter gave up an oversized NAL unit.
    pending_checked_ = false;
    return;
  }
  if (pending_checked_)
    return;
  const std::span<const std::uint8_t> head(pending_.data() + code, pending_.size() - code);
  // A slice shows whether it starts a picture only in its second byte; the other types need just
  // the first.
  if (head.empty() || (is_slice(nal_type(head)) && head.size() < 2))
    return;
  check_boundary(head.first(std::min<std::size_t>(head.size(), 2)), completed);
  pending_checked_ = true;
}

bool AccessUnitAssembler::push(std::span<const std::uint8_t> chunk,
                               std::vector<CompletedUnit>& completed) {
  dropped_ = false;
  // A pending NAL unit that the splitter may give up for its size is no longer the one checked.
  if (pending_.size() + chunk.size() > webrtc::kAnnexbBufferLimit) {
    pending_checked_ = false;
    oversized_ = true;
  }
  // Only the first NAL unit cut out can be the one whose head was checked; later ones in the chunk
  // get their check in handle_nal().
  bool checked = pending_checked_ && leading_start_code(pending_) != 0;
  for (const auto& nal : webrtc::split_annexb_nal_units(pending_, chunk)) {
    handle_nal(nal, checked, completed);
    checked = false;
  }
  pending_checked_ = pending_checked_ && checked;
  check_pending_head(completed);
  return std::exchange(dropped_, false);
}

std::vector<CompletedUnit> AccessUnitAssembler::finish() {
  std::vector<CompletedUnit> completed;
  if (const std::size_t code = leading_start_code(pending_); code != 0 && pending_.size() > code) {
    const std::span<const std::uint8_t> nal(pending_.data() + code, pending_.size() - code);
    // No further start code will come to close the last NAL unit, so it is handed over here.
    handle_nal(nal, pending_checked_, completed);
  }
  pending_.clear();
  pending_checked_ = false;
  // A remainder without a slice, such as lone parameter sets, holds no picture and is not handed
  // on.
  if (has_slice_ && !oversized_)
    complete(completed);
  return completed;
}

// Later pictures build on earlier ones, so after a gap publishing resumes at a keyframe. With 8
// units and keyframes at 2 and 5, counted from 0, units 5 to 7 go out.
std::vector<CompletedUnit> select_publishable_units(std::vector<CompletedUnit> units,
                                                    bool& awaiting_keyframe) {
  const auto last_keyframe = std::find_if(
      units.rbegin(), units.rend(), [](const CompletedUnit& unit) { return unit.is_keyframe; });
  const bool has_keyframe = last_keyframe != units.rend();
  const auto from_last_keyframe = [&] {
    return std::vector<CompletedUnit>(std::make_move_iterator(std::prev(last_keyframe.base())),
                                      std::make_move_iterator(units.end()));
  };
  if (awaiting_keyframe) {
    if (!has_keyframe)
      return {};
    awaiting_keyframe = false;
    return from_last_keyframe();
  }
  if (units.size() < kBacklogUnits)
    return units;
  if (has_keyframe)
    return from_last_keyframe();
  awaiting_keyframe = true;
  return {};
}

} // namespace kavro::host
