#pragma once

// How every AI document is written: one layout pair, JSON values with their members in byte order
// of keys (so that a document and the digests taken of it do not depend on the order in which a
// peer sent the members), and floats with a signed exponent outside the plain range.

#include "core/json/record.hpp"
#include "core/json/writer.hpp"

#include <string>

namespace kavro::ai {

inline constexpr json::WriteOptions compact_document{
    .layout = json::Layout::compact,
    .keys = json::KeyOrder::sorted,
    .floats = json::FloatNotation::signed_exponent_outside_range};

inline constexpr json::WriteOptions pretty_document{
    .layout = json::Layout::pretty,
    .keys = json::KeyOrder::sorted,
    .floats = json::FloatNotation::signed_exponent_outside_range};

template <json::Record T> void append_compact(const T& record, std::string& out) {
  json::Writer writer(out, compact_document);
  json::write_record(writer, record);
}

template <json::Record T> std::string write_compact(const T& record) {
  return json::write_record(record, compact_document);
}

template <json::Record T> std::string write_pretty(const T& record) {
  return json::write_record(record, pretty_document);
}

} // namespace kavro::ai
