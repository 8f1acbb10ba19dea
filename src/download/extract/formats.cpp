/*
 * Converts the extractor's JSON into the choices shown to the operator and the selections kept for
 * a later download. Each format goes through link, header and fragment checks before anything of
 * it is stored, and one fresh identifier ties its cache entry to its visible option. The first
 * failing format ends the whole parse. Serialisation is a separate last step, so callers can still
 * add members to the result, as the link resolver does with the thumbnail.
 */
#include "download/extract/formats.hpp"

#include "core/json/writer.hpp"
#include "core/text/ascii.hpp"
#include "core/text/utf8.hpp"
#include "core/uuid.hpp"
#include "download/extract/detail/extractor_process.hpp"
#include "download/extract/extractor_manifest.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace kavro::download {
namespace {

// Lower case, because names are lowered before they are looked up here.
constexpr std::array<std::string_view, 4> kAllowedHeaders = {"origin", "accept", "referer",
                                                             "user-agent"};
// Passed through as the extractor gave them, without a type check; a missing one becomes null.
constexpr std::array<const char*, 7> kCopiedFormatMembers = {
    "audioCodec", "container", "formatId", "fps", "hasAudio", "requiresMerge", "videoCodec"};
constexpr std::array<const char*, 4> kCopiedMediaMembers = {"author", "durationSeconds",
                                                            "extractorName", "publishedAt"};

json::Value copied(const json::Value& object, const char* key) {
  const json::Value* value = json::find_member(object, key);
  return value == nullptr ? json::Value() : *value;
}

// Negative numbers, fractions and numeric strings all count as absent, so a bad size or height
// costs only that detail and does not fail the format.
std::optional<std::uint64_t> non_negative_integer(const json::Value& object, const char* key) {
  const json::Value* value = json::find_member(object, key);
  if (value == nullptr)
    return std::nullopt;
  if (value->is_number_unsigned())
    return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

// Allows one leading "+", then digits only. The digit test comes first so that a sign or blank is
// refused; from_chars then catches values beyond 64 bits.
std::optional<std::uint64_t> range_number(std::string_view text) {
  if (text.starts_with('+'))
    text.remove_prefix(1);
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// A missing or non-array member means the format has no fragments and is not an error.
Result<std::vector<Fragment>> fragment_member(const json::Value& format, const char* key,
                                              const DownloadUrlCheck& check) {
  const json::Value* list = json::find_member(format, key);
  if (list == nullptr || !list->is_array())
    return std::vector<Fragment>();
  // Refused before a single entry is looked at: the size alone is the fault.
  if (list->size() > kMaxFragments)
    return fail(kTooManyFragments);
  return parse_fragment_list(*list, check);
}

// The link in the policy's normalised form, or the policy's sentence.
Result<std::string> checked_href(const DownloadUrlCheck& check, const json::Value& link) {
  // The reference access needs a string; callers test `is_string` first.
  auto accepted = check(link.get_ref<const std::string&>());
  if (!accepted)
    return fail(accepted.error());
  return accepted->href();
}

void write_extra(json::Writer& writer, const ExtraMembers& extra) {
  for (const auto& [name, value] : extra) {
    writer.key(name);
    writer.value(value);
  }
}

} // namespace

Result<HeaderMap> check_extractor_headers(const json::Value& value, const DownloadUrlCheck& check) {
  HeaderMap headers;
  if (!value.is_object())
    return headers;
  // Visiting the members in byte order of their names makes the error reported for several bad
  // headers independent of the object's own order. The pointers refer into `value`, which is not
  // changed meanwhile.
  std::vector<const json::Value::object_t::value_type*> members;
  for (const auto& item : value.get_ref<const json::Value::object_t&>())
    members.push_back(&item);
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* item : members) {
    if (!item->second.is_string())
      return fail(kResolveFailed);
    // Lowered for the comparisons only; the header is stored under the name as written.
    const std::string name = ascii_lowered(item->first);
    if (std::find(kAllowedHeaders.begin(), kAllowedHeaders.end(), name) == kAllowedHeaders.end())
      return fail(kUnsafeRequestHeader);
    const std::string& text = item->second.get_ref<const std::string&>();
    // A line break in a value could start a further header line in the request. A value of exactly
    // 4096 bytes still passes.
    if (text.size() > kMaxHeaderValueBytes || text.find_first_of("\r\n") != std::string::npos)
      return fail(kUnsafeRequestHeader);
    if (name == "origin" || name == "referer") {
      if (auto link = check(text); !link)
        return fail(link.error());
    }
    headers[item->first] = text;
  }
  return headers;
}

bool is_valid_fragment_range(std::string_view range) {
  if (!range.starts_with("bytes="))
    return false;
  range.remove_prefix(6);
  const std::size_t dash = range.find('-');
  if (dash == std::string_view::npos)
    return false;
  const auto first = range_number(range.substr(0, dash));
  const auto last = range_number(range.substr(dash + 1));
  // The order test must come before the subtraction, since the unsigned difference would wrap for
  // "bytes=9-3". The limit applies to last minus first: "bytes=0-199999999" passes and
  // "bytes=0-200000000" does not.
  return first && last && *last >= *first && *last - *first < kMaxFragmentSpan;
}

// All or nothing: one entry without a string `url`, with a refused link or with a bad range fails
// the list. An entry whose `range` is absent or not a string is kept without one. The limit on the
// number of entries is applied by fragment_member, not here.
Result<std::vector<Fragment>> parse_fragment_list(const json::Value& list,
                                                  const DownloadUrlCheck& check) {
  std::vector<Fragment> fragments;
  if (!list.is_array())
    return fragments;
  fragments.reserve(list.size());
  for (const json::Value& element : list) {
    const json::Value* link = json::find_member(element, "url");
    if (link == nullptr || !link->is_string())
      return fail(kPublicPageParseFailed);
    auto accepted = checked_href(check, *link);
    if (!accepted)
      return fail(accepted.error());
    Fragment fragment;
    fragment.url = std::move(*accepted);
    if (const json::Value* range = json::find_member(element, "range");
        range != nullptr && range->is_string()) {
      const std::string& text = range->get_ref<const std::string&>();
      if (!is_valid_fragment_range(text))
        return fail(kInvalidFragmentRange);
      fragment.range = text;
    }
    fragments.push_back(std::move(fragment));
  }
  return fragments;
}

Result<ResolvedMedia> parse_extractor_formats(json::Value result, std::string_view canonical_url,
                                              const DownloadUrlCheck& check, ResolveCache& cache) {
  // The lock lives in `held` until the function returns, so the room made below cannot be used up
  // by another parse.
  auto held = cache.lock_for_parse();
  if (!held)
    return fail(held.error());
  SelectionMap& entries = **held;
  // Makes room for the largest possible parse up front by dropping all entries, not just the
  // oldest; selection identifiers handed out earlier are then no longer found in the cache. This
  // happens before the reply is looked at, so even a failing parse can empty it.
  if (entries.size() > kResolveCacheCapacity - kMaxFormatsPerParse)
    entries.clear();
  const json::Value* formats = json::find_member(result, "formats");
  if (formats == nullptr || !formats->is_array())
    return fail(kResolveFailed);

  ResolvedMedia media;
  // Formats beyond the limit are ignored without an error.
  const std::size_t count = std::min(formats->size(), kMaxFormatsPerParse);
  for (std::size_t i = 0; i < count; ++i) {
    const json::Value& entry = (*formats)[i];
    const json::Value* link = json::find_member(entry, "url");
    if (link == nullptr || !link->is_string())
      return fail(kResolveFailed);
    auto video = checked_href(check, *link);
    if (!video)
      return fail(video.error());
    std::optional<std::string> audio_url;
    if (const json::Value* audio = json::find_member(entry, "audioUrl");
        audio != nullptr && audio->is_string()) {
      auto accepted = checked_href(check, *audio);
      if (!accepted)
        return fail(accepted.error());
      audio_url = std::move(*accepted);
    }
    const auto height = non_negative_integer(entry, "height");
    const auto width = non_negative_integer(entry, "width");
    // A height of 1080 gives "1080P"; without a usable height the fixed label stands in.
    const std::string label =
        height ? std::to_string(*height) + "P" : std::string(kOriginalQuality);
    // The same identifier is the cache key below and the option's `selectionId`, which links the
    // operator's choice to the stored headers and fragments.
    const std::string selection_id = Uuid::new_v4().to_string();
    auto headers = check_extractor_headers(copied(entry, "headers"), check);
    if (!headers)
      return fail(headers.error());
    auto audio_headers = check_extractor_headers(copied(entry, "audioHeaders"), check);
    if (!audio_headers)
      return fail(audio_headers.error());
    auto fragments = fragment_member(entry, "fragments", check);
    if (!fragments)
      return fail(fragments.error());
    auto audio_fragments = fragment_member(entry, "audioFragments", check);
    if (!audio_fragments)
      return fail(audio_fragments.error());

    Selection selection;
    // Copied, not moved, because the visible option needs the same link afterwards.
    selection.url = *video;
    selection.audioUrl = audio_url;
    selection.headers = std::move(*headers);
    selection.audioHeaders = std::move(*audio_headers);
    selection.canonicalUrl = std::string(canonical_url);
    selection.quality = label;
    selection.fragments = std::move(*fragments);
    selection.audioFragments = std::move(*audio_fragments);
    // Reached only after every check of this format has passed, so the cache never receives a
    // half-checked selection.
    entries.insert_or_assign(selection_id, std::move(selection));

    FormatOption option;
    option.url = *video;
    option.format = "mp4";
    option.label = label;
    option.bytes = non_negative_integer(entry, "estimatedSize");
    // Needs both sides: 1920 and 1080 give "1920×1080", while one alone leaves the resolution out.
    if (width && height)
      option.resolution = std::to_string(*width) + "\u00D7" + std::to_string(*height);
    for (const char* key : kCopiedFormatMembers)
      option.extra[key] = copied(entry, key);
    option.extra["hasVideo"] = true;
    option.extra["height"] = height ? json::Value(*height) : json::Value();
    option.extra["width"] = width ? json::Value(*width) : json::Value();
    option.extra["qualityLabel"] = label;
    option.extra["selectionId"] = selection_id;
    media.streams.push_back(std::move(option));
  }
  // Only an empty `formats` array gets here; a missing or non-array one was already refused with a
  // different code.
  if (media.streams.empty())
    return fail(kPublicPageParseFailed);

  // Cut by characters and not bytes, so a multi-byte character is not split. An empty title string
  // is kept; the default replaces only a missing or non-string one.
  const json::Value* title = json::find_member(result, "title");
  media.title = title != nullptr && title->is_string()
                    ? std::string(text::truncate_to_scalars(title->get_ref<const std::string&>(),
                                                            kMaxTitleCharacters))
                    : std::string(kDefaultVideoTitle);
  for (const char* key : kCopiedMediaMembers)
    media.extra[key] = copied(result, key);
  media.extra["canonicalUrl"] = std::string(canonical_url);
  media.extra["engineVersion"] = std::string(packaged_engine_version());
  return media;
}

// Names in `extra` must differ from the fixed keys written here, because both go into the same
// object and a repeated name would appear twice.
std::string serialize_resolved_media(const ResolvedMedia& media) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  writer.key("title");
  writer.string(media.title);
  writer.key("streams");
  writer.begin_array();
  for (const FormatOption& option : media.streams) {
    writer.begin_object();
    writer.key("url");
    writer.string(option.url);
    writer.key("format");
    writer.string(option.format);
    writer.key("label");
    writer.string(option.label);
    // Unknown values are written as null, so `bytes` and `resolution` are present in every stream.
    writer.key("bytes");
    if (option.bytes) {
      writer.integer(*option.bytes);
    } else {
      writer.null();
    }
    writer.key("resolution");
    if (option.resolution) {
      writer.string(*option.resolution);
    } else {
      writer.null();
    }
    writer.key("resumeSupported");
    writer.boolean(option.resumeSupported);
    writer.key("hls");
    writer.boolean(option.hls);
    write_extra(writer, option.extra);
    writer.end_object();
  }
  writer.end_array();
  write_extra(writer, media.extra);
  writer.end_object();
  return out;
}

} // namespace kavro::download
