# Script mode (cmake -P), run by the kavro_vendor target on every build: brings VENDOR_DIR to
# exactly the packaged set and writes the manifests of its FFmpeg and link extractor folders.
# Files are copied only when their content differs and the manifests are rewritten only when
# they change, so a build with nothing new touches nothing. Anything in VENDOR_DIR that is not
# part of the set is removed. The variables come from KavroVendor.cmake.

cmake_minimum_required(VERSION 3.25)

# The packaged set as pairs: relative path in VENDOR_DIR -> source file.
set(packaged_paths)

function(package_file relative source)
  if(NOT EXISTS "${source}" OR IS_DIRECTORY "${source}")
    message(FATAL_ERROR "vendor: ${source} is missing (for ${relative})")
  endif()
  set(target "${VENDOR_DIR}/${relative}")
  get_filename_component(folder "${target}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  if(EXISTS "${target}" AND IS_SYMLINK "${target}")
    file(REMOVE "${target}")
  endif()
  file(COPY_FILE "${source}" "${target}" ONLY_IF_DIFFERENT)
  set(packaged_paths ${packaged_paths} "${relative}" PARENT_SCOPE)
endfunction()

# Writes content to path only when it differs from what is there.
function(write_if_changed path content)
  set(temporary "${path}.new")
  file(WRITE "${temporary}" "${content}")
  file(COPY_FILE "${temporary}" "${path}" ONLY_IF_DIFFERENT)
  file(REMOVE "${temporary}")
endfunction()

# A JSON string member holding plain text: the texts here are file paths and release names.
function(json_text out text)
  if(text MATCHES "[\"\\\\\t\r\n]")
    message(FATAL_ERROR "vendor: cannot write \"${text}\" into a manifest")
  endif()
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

# Appends one member ("name": value) to a JSON object's text. Texts are built with
# string(APPEND), never as lists: a member may hold a ";".
function(append_member document_var member)
  if(NOT "${${document_var}}" STREQUAL "")
    string(APPEND ${document_var} ",\n")
  endif()
  string(APPEND ${document_var} "  ${member}")
  set(${document_var} "${${document_var}}" PARENT_SCOPE)
endfunction()

# files_member(<out> <folder> <relative path>...): the "files" member, paths in byte order,
# each mapped to the SHA-256 digest of its file in 64 lower-case hexadecimal characters.
function(files_member out folder)
  set(paths ${ARGN})
  list(SORT paths COMPARE STRING)
  set(files "")
  foreach(path IN LISTS paths)
    file(SHA256 "${folder}/${path}" digest)
    json_text(name "${path}")
    append_member(files "  ${name}: \"${digest}\"")
  endforeach()
  set(${out} "\"files\": {\n${files}\n  }" PARENT_SCOPE)
endfunction()

# write_manifest(<json path> <inc path> <members>): the JSON document, and beside it the same
# text as one C++ raw string literal for the program to embed.
function(write_manifest json_path inc_path members)
  set(json "{\n${members}\n}\n")
  set(delimiter "kavro_manifest")
  string(FIND "${json}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "vendor: ${json_path} cannot be written as a raw string literal")
  endif()
  write_if_changed("${json_path}" "${json}")
  write_if_changed("${inc_path}" "R\"${delimiter}(${json})${delimiter}\"\n")
endfunction()

# --- adb -----------------------------------------------------------------------------------
file(REAL_PATH "${ADB}" adb_binary)
package_file(platform-tools/adb "${adb_binary}")

# --- FFmpeg ----------------------------------------------------------------------------------
execute_process(COMMAND "${FFMPEG_BUILD_SCRIPT}" --print-dir
  OUTPUT_VARIABLE ffmpeg_build OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "vendor: ${FFMPEG_BUILD_SCRIPT} --print-dir failed")
endif()
if(NOT IS_DIRECTORY "${ffmpeg_build}/files")
  message(FATAL_ERROR "vendor: the LGPL FFmpeg of this configuration is not built yet "
    "(${ffmpeg_build}): run scripts/build-ffmpeg.sh")
endif()
file(GLOB ffmpeg_files RELATIVE "${ffmpeg_build}/files" "${ffmpeg_build}/files/*")
set(ffmpeg_packaged)
foreach(name IN LISTS ffmpeg_files)
  package_file("ffmpeg/${name}" "${ffmpeg_build}/files/${name}")
  list(APPEND ffmpeg_packaged "${name}")
endforeach()
# The CJK font for burnt-in subtitles (libass's fontsdir) sits in a subfolder: the manifest lists
# plain file names only, and a fontsdir is read whole.
get_filename_component(font_name "${CJK_FONT}" NAME)
package_file("ffmpeg/fonts/${font_name}" "${CJK_FONT}")

file(STRINGS "${ffmpeg_build}/release" ffmpeg_release LIMIT_COUNT 1)
json_text(ffmpeg_release "${ffmpeg_release}")
files_member(ffmpeg_files "${VENDOR_DIR}/ffmpeg" ${ffmpeg_packaged})
set(ffmpeg_manifest "")
append_member(ffmpeg_manifest "\"version\": ${ffmpeg_release}")
append_member(ffmpeg_manifest "\"distribution\": \"LGPL-2.1-or-later\"")
append_member(ffmpeg_manifest "${ffmpeg_files}")
write_manifest("${FFMPEG_MANIFEST_JSON}" "${FFMPEG_MANIFEST_INC}" "${ffmpeg_manifest}")

# --- GStreamer sctp plugin ------------------------------------------------------------------
# The data channels' plugin, built so that messages above 64 KiB arrive whole; src/webrtc loads it
# in place of the system's.
if(NOT EXISTS "${GST_SCTP_BUILD}/files/libgstsctp.so")
  message(FATAL_ERROR "vendor: the sctp plugin of this configuration is not built yet "
    "(${GST_SCTP_BUILD}): run scripts/build-gst-sctp.sh")
endif()
package_file(gstreamer/libgstsctp.so "${GST_SCTP_BUILD}/files/libgstsctp.so")

# --- link extractor --------------------------------------------------------------------------
set(extractor_packaged)
package_file(media-extractor/python "${PYTHON_LAUNCHER}")
list(APPEND extractor_packaged python)
string(REPLACE "|" ";" extractor_scripts "${EXTRACTOR_SCRIPTS}")
foreach(script IN LISTS extractor_scripts)
  get_filename_component(name "${script}" NAME)
  package_file("media-extractor/${name}" "${script}")
  list(APPEND extractor_packaged "${name}")
endforeach()
# The engine without byte code: Python compiles it again in memory, and the set stays the same
# whatever has run from the system's copy.
file(GLOB_RECURSE engine_files RELATIVE "${YT_DLP}" "${YT_DLP}/*")
list(FILTER engine_files EXCLUDE REGEX "(^|/)__pycache__/|\\.py[co]$")
foreach(path IN LISTS engine_files)
  package_file("media-extractor/yt_dlp/${path}" "${YT_DLP}/${path}")
  list(APPEND extractor_packaged "yt_dlp/${path}")
endforeach()

file(STRINGS "${YT_DLP}/version.py" engine_version_line REGEX "^__version__ *=")
string(REGEX REPLACE "^__version__ *= *['\"]([^'\"]*)['\"].*" "\\1" engine_version
  "${engine_version_line}")
execute_process(COMMAND "${PYTHON}" -c "import platform; print(platform.python_version())"
  OUTPUT_VARIABLE python_version OUTPUT_STRIP_TRAILING_WHITESPACE)
json_text(engine_version "${engine_version}")
json_text(python_version "${python_version}")
files_member(extractor_files "${VENDOR_DIR}/media-extractor" ${extractor_packaged})
set(extractor_manifest "")
append_member(extractor_manifest "\"engine\": \"yt-dlp\"")
append_member(extractor_manifest "\"version\": ${engine_version}")
append_member(extractor_manifest "\"python\": ${python_version}")
append_member(extractor_manifest
  "\"license\": \"yt-dlp: The Unlicense; Python (the system's ${PYTHON}): PSF License Version 2\"")
append_member(extractor_manifest
  "\"update\": \"Fixed build-time release only; no runtime updates\"")
append_member(extractor_manifest "${extractor_files}")
if(RESOLVER_VERSION)
  json_text(resolver_version "${RESOLVER_VERSION}")
  append_member(extractor_manifest "\"kavroResolverVersion\": ${resolver_version}")
endif()
write_manifest("${EXTRACTOR_MANIFEST_JSON}" "${EXTRACTOR_MANIFEST_INC}" "${extractor_manifest}")

# --- scrcpy server ---------------------------------------------------------------------------
if(SCRCPY_SERVER)
  package_file(scrcpy/scrcpy-server "${SCRCPY_SERVER}")
endif()

# --- remove what is no longer packaged -------------------------------------------------------
file(GLOB_RECURSE present RELATIVE "${VENDOR_DIR}" "${VENDOR_DIR}/*")
foreach(path IN LISTS present)
  if(NOT path IN_LIST packaged_paths)
    message(STATUS "vendor: removing ${path}, no longer packaged")
    file(REMOVE "${VENDOR_DIR}/${path}")
  endif()
endforeach()
file(GLOB_RECURSE folders LIST_DIRECTORIES true RELATIVE "${VENDOR_DIR}" "${VENDOR_DIR}/*")
list(SORT folders ORDER DESCENDING)
foreach(folder IN LISTS folders)
  if(IS_DIRECTORY "${VENDOR_DIR}/${folder}")
    file(GLOB left "${VENDOR_DIR}/${folder}/*")
    if(NOT left)
      file(REMOVE_RECURSE "${VENDOR_DIR}/${folder}")
    endif()
  endif()
endforeach()
