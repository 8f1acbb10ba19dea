/*
 * Turns a scene's stored image into a base64 data URL, and switches a scene back to an earlier
 * image, audio or video revision. Both entry points check the ids, find the scene in the project
 * and pass the stored path through `contained_file` before going on. The image path is held to
 * `assets/images`, a revision's path to the whole project folder. Reading works on a loaded copy
 * of the project, while restoring makes its change in a callback that `edit_project_locked` runs.
 */
#include "ai/media/scene_media.hpp"

#include "ai/studio/project_locks.hpp"
#include "ai/studio/project_store.hpp"
#include "core/fs/file_reading.hpp"
#include "core/fs/open_file.hpp"
#include "core/fs/path_from_text.hpp"
#include "core/text/base64.hpp"
#include "shell/path_components.hpp"

#include <array>
#include <filesystem>
#include <system_error>
#include <vector>

namespace kavro::ai {
namespace {

namespace stdfs = std::filesystem;

// The result points into `project.scenes`, so it holds only while that project lives and its scene
// list is unchanged.
const AiScene* find_scene(const AiProject& project, std::string_view scene_id) {
  for (const AiScene& scene : project.scenes) {
    if (scene.id == scene_id)
      return &scene;
  }
  return nullptr;
}

// The two fixed sentences of a containment test that fails on the folder or on the file.
struct ContainmentTexts {
  std::string_view folder_unavailable;
  // Covers both a stored text that names no path and a path that does not resolve to an existing
  // file.
  std::string_view file_missing;
  std::string_view outside;
};

// The file's canonical path when it lies inside the folder, component by component.
Result<stdfs::path> contained_file(const stdfs::path& folder, const fs::PathText& stored,
                                   const ContainmentTexts& texts) {
  std::error_code error;
  // `canonical` resolves links and ".." and fails on a path that does not exist, so the test below
  // compares real locations.
  const stdfs::path canonical_folder = stdfs::canonical(folder, error);
  if (error)
    return fail(texts.folder_unavailable);
  const auto file = stored.path();
  if (!file)
    return fail(texts.file_missing);
  const stdfs::path canonical_file = stdfs::canonical(*file, error);
  if (error)
    return fail(texts.file_missing);
  // A plain text prefix would let "assets/images-old/a.png" pass for "assets/images"; comparing
  // whole components refuses it.
  if (!shell::path_starts_with(canonical_file, canonical_folder))
    return fail(texts.outside);
  return canonical_file;
}

// At most 8 MiB: the size is looked at before anything is read, and no more than one byte past
// the limit is ever read, so a huge or growing file cannot take the memory.
Result<std::string> read_bounded_image(const stdfs::path& path) {
  const auto file = fs::open_regular_file(path, /*follow_links=*/true);
  if (!file)
    return fail(kImageUnreadable);
  // The sign is tested before the cast, since a negative size would become a huge unsigned one.
  // Exactly 8,388,608 bytes pass, one more is refused.
  const off_t size = file->status.st_size;
  if (size <= 0 || static_cast<std::uint64_t>(size) > kMaxSceneImageBytes)
    return fail(kImageSizeInvalid);
  auto read = fs::read_at_most(file->fd.get(), kMaxSceneImageBytes);
  if (!read)
    return fail(kImageUnreadable);
  // The file may have shrunk or grown since its size was taken, so what was read is judged again.
  if (read->bytes.empty() || read->larger)
    return fail(kImageSizeInvalid);
  return std::move(read->bytes);
}

// Looks only at the three leading JPEG bytes. The casts matter where `char` is signed: a 0xFF byte
// would then compare as -1 and never match.
std::string_view media_type_of(std::string_view bytes) {
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xD8 && static_cast<unsigned char>(bytes[2]) == 0xFF)
    return "image/jpeg";
  return "image/png";
}

const AssetRevision* find_revision_by_id(const std::vector<AssetRevision>& revisions,
                                         std::string_view revision_id) {
  for (const AssetRevision& revision : revisions) {
    if (revision.id == revision_id)
      return &revision;
  }
  return nullptr;
}

// The fields of a scene that one kind of revision sets.
struct KindFields {
  // Member pointers let one code path serve the three kinds; they name fields and are applied to a
  // scene later.
  std::vector<AssetRevision> AiScene::*revisions;
  std::optional<fs::PathText> AiScene::*path;
  std::optional<std::string> AiScene::*revision_id;
  // None for voice-overs, which keep no aspect ratio.
  std::optional<std::string> AiScene::*aspect_ratio;
  bool AiScene::*stale;
};

KindFields fields_of(std::string_view kind) {
  if (kind == "image")
    return {&AiScene::image_revisions, &AiScene::image_path, &AiScene::image_revision_id,
            &AiScene::image_aspect_ratio, &AiScene::image_stale};
  if (kind == "audio")
    return {&AiScene::audio_revisions, &AiScene::audio_path, &AiScene::audio_revision_id, nullptr,
            &AiScene::narration_stale};
  // Any other kind lands here as video, so the kind has to be checked before this is called.
  return {&AiScene::video_revisions, &AiScene::video_path, &AiScene::video_revision_id,
          &AiScene::video_aspect_ratio, &AiScene::video_stale};
}

// Copies the revision's path, id and source text into the scene's current fields and clears the
// stale flag; the revision list itself is untouched.
void make_current(AiScene& scene, std::string_view kind, const AssetRevision& revision) {
  const KindFields fields = fields_of(kind);
  scene.*fields.path = revision.path;
  scene.*fields.revision_id = revision.id;
  // Audio has a null member pointer here, and applying one to a scene is undefined behaviour.
  if (fields.aspect_ratio != nullptr)
    scene.*fields.aspect_ratio = revision.aspect_ratio;
  scene.*fields.stale = false;
  // A revision without a source text leaves the scene's own texts as they are.
  if (!revision.source_text)
    return;
  // The voice-over's text becomes the subtitle too, so both match what is spoken; image and video
  // texts describe the picture.
  if (kind == "audio") {
    scene.narration = *revision.source_text;
    scene.subtitle = *revision.source_text;
  } else {
    scene.visual = *revision.source_text;
  }
}

} // namespace

Result<std::string> read_scene_image(std::string_view project_id, std::string_view scene_id,
                                     const AiServiceEnvironment& environment) {
  if (!is_uuid_text(project_id) || !is_uuid_text(scene_id))
    return fail(kSceneImageIdsInvalid);
  auto project = load_project(project_id, environment);
  if (!project)
    return fail(std::move(project.error()));
  const AiScene* scene = find_scene(*project, scene_id);
  if (scene == nullptr)
    return fail(kSceneNotFound);
  if (!scene->image_path)
    return fail(kSceneHasNoImage);
  auto folder = project_folder(project_id, environment);
  if (!folder)
    return fail(std::move(folder.error()));
  auto file = contained_file(*folder / "assets/images", *scene->image_path,
                             {kImagesFolderUnavailable, kImageFileMissing, kImageOutsideFolder});
  if (!file)
    return fail(std::move(file.error()));
  auto bytes = read_bounded_image(*file);
  if (!bytes)
    return fail(std::move(bytes.error()));
  // Base64 makes four characters of every three bytes, so a file at the limit gives about 11.2
  // million characters.
  return "data:" + std::string(media_type_of(*bytes)) + ";base64," + text::encode_base64(*bytes);
}

Result<AiProject> restore_asset_revision(std::string_view project_id, std::string_view scene_id,
                                         std::string_view kind, std::string_view revision_id,
                                         const AiServiceEnvironment& environment) {
  if (!is_uuid_text(project_id) || !is_uuid_text(scene_id) || !is_uuid_text(revision_id) ||
      (kind != "image" && kind != "audio" && kind != "video"))
    return fail(kRestoreArgumentsInvalid);
  AiProject changed;
  // Captures locals by reference and fills `changed` only on its last step, so a refusal on the
  // way leaves it empty and the caller gets the error instead.
  const auto restore = [&](AiProject& project) -> Status {
    AiScene* scene = nullptr;
    for (AiScene& candidate : project.scenes) {
      if (candidate.id == scene_id) {
        scene = &candidate;
        break;
      }
    }
    if (scene == nullptr)
      return fail(kRestoreSceneNotFound);
    const AssetRevision* found =
        find_revision_by_id((*scene).*fields_of(kind).revisions, revision_id);
    if (found == nullptr)
      return fail(kRevisionNotFound);
    // A copy, so the values used below do not hang on a pointer into the scene being changed.
    const AssetRevision revision = *found;
    auto folder = project_folder(project_id, environment);
    if (!folder)
      return fail(std::move(folder.error()));
    auto file =
        contained_file(*folder, revision.path,
                       {kProjectFolderUnavailable, kRevisionFileMissing, kRevisionOutsideProject});
    if (!file)
      return fail(std::move(file.error()));
    make_current(*scene, kind, revision);
    // The finished video was made with the media current before this change, so the project stops
    // naming it.
    project.final_video_path.reset();
    project.updated_at = now_rfc3339(*environment.clock);
    changed = project;
    return {};
  };
  // The answer is the project as changed, not the copy the save returns: its timeline stays the
  // one read from the file until the project is loaded again.
  if (auto saved = edit_project_locked(project_id, restore, environment); !saved)
    return fail(std::move(saved.error()));
  return changed;
}

} // namespace kavro::ai
