# The packaged tools in vendor/ beside the kavro executable, and the built-in manifests of their
# files. Nothing of it is committed: the kavro_vendor target assembles the folder on every build
# (copying only what changed) from Debian's packages, the cached LGPL FFmpeg build of
# scripts/build-ffmpeg.sh, the cached GStreamer sctp plugin of scripts/build-gst-sctp.sh and, when
# given, the scrcpy server.
#
# For the C++ code that embeds the manifests:
#   KAVRO_GENERATED_DIR             include folder of the generated files
#   KAVRO_FFMPEG_MANIFEST_INC       the FFmpeg manifest as one raw string literal
#   KAVRO_EXTRACTOR_MANIFEST_INC    the link extractor manifest, likewise
# A target that compiles one of them depends on kavro_vendor (add_dependencies); the files are
# rewritten only when their content changes.

set(KAVRO_SCRCPY_SERVER "" CACHE FILEPATH
  "scrcpy server 3.3.4 packaged as vendor/scrcpy/scrcpy-server (left out when empty)")
if(KAVRO_SCRCPY_SERVER AND NOT EXISTS "${KAVRO_SCRCPY_SERVER}")
  message(FATAL_ERROR "KAVRO_SCRCPY_SERVER names no file: ${KAVRO_SCRCPY_SERVER}")
endif()

# Debian's packages (scripts/debian-packages.txt) that the packaged set is taken from.
set(KAVRO_VENDOR_ADB /usr/lib/android-sdk/platform-tools/adb)
set(KAVRO_VENDOR_PYTHON /usr/bin/python3)
set(KAVRO_VENDOR_YT_DLP /usr/lib/python3/dist-packages/yt_dlp)
set(KAVRO_VENDOR_CJK_FONT /usr/share/fonts/truetype/wqy/wqy-microhei.ttc)
foreach(required IN ITEMS KAVRO_VENDOR_ADB KAVRO_VENDOR_PYTHON KAVRO_VENDOR_YT_DLP
                          KAVRO_VENDOR_CJK_FONT)
  if(NOT EXISTS "${${required}}")
    message(FATAL_ERROR "${${required}} is missing: run scripts/setup.sh")
  endif()
endforeach()

# The cached build of the program's own GStreamer sctp plugin: its folder depends on the script's
# recipe and the installed GStreamer, and is known before anything is built.
set(KAVRO_GST_SCTP_SCRIPT ${PROJECT_SOURCE_DIR}/scripts/build-gst-sctp.sh)
file(GLOB KAVRO_GST_SCTP_PATCHES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/scripts/gst-sctp/*.patch)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${KAVRO_GST_SCTP_SCRIPT} ${KAVRO_GST_SCTP_PATCHES})
execute_process(COMMAND ${KAVRO_GST_SCTP_SCRIPT} --print-dir
  OUTPUT_VARIABLE KAVRO_GST_SCTP_BUILD OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE gst_sctp_status)
if(NOT gst_sctp_status EQUAL 0)
  message(FATAL_ERROR "${KAVRO_GST_SCTP_SCRIPT} --print-dir failed")
endif()

# The executable is built in src/app, so its vendor folder is there too.
set(KAVRO_VENDOR_DIR ${PROJECT_BINARY_DIR}/src/app/vendor)
set(KAVRO_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
set(KAVRO_FFMPEG_MANIFEST_JSON ${KAVRO_GENERATED_DIR}/ffmpeg_manifest.json)
set(KAVRO_FFMPEG_MANIFEST_INC ${KAVRO_GENERATED_DIR}/ffmpeg_manifest.inc)
set(KAVRO_EXTRACTOR_MANIFEST_JSON ${KAVRO_GENERATED_DIR}/media_extractor_manifest.json)
set(KAVRO_EXTRACTOR_MANIFEST_INC ${KAVRO_GENERATED_DIR}/media_extractor_manifest.inc)

# The extractor's entry scripts belong to the module that speaks to the extractor; it hands them
# over with kavro_vendor_add_extractor_scripts(), which may be called after this file.
add_custom_target(kavro_vendor
  COMMAND ${CMAKE_COMMAND}
    -DVENDOR_DIR=${KAVRO_VENDOR_DIR}
    -DFFMPEG_MANIFEST_JSON=${KAVRO_FFMPEG_MANIFEST_JSON}
    -DFFMPEG_MANIFEST_INC=${KAVRO_FFMPEG_MANIFEST_INC}
    -DEXTRACTOR_MANIFEST_JSON=${KAVRO_EXTRACTOR_MANIFEST_JSON}
    -DEXTRACTOR_MANIFEST_INC=${KAVRO_EXTRACTOR_MANIFEST_INC}
    -DFFMPEG_BUILD_SCRIPT=${PROJECT_SOURCE_DIR}/scripts/build-ffmpeg.sh
    -DGST_SCTP_BUILD=${KAVRO_GST_SCTP_BUILD}
    -DADB=${KAVRO_VENDOR_ADB}
    -DPYTHON=${KAVRO_VENDOR_PYTHON}
    -DPYTHON_LAUNCHER=${PROJECT_SOURCE_DIR}/cmake/vendor/media-extractor-python
    -DYT_DLP=${KAVRO_VENDOR_YT_DLP}
    -DCJK_FONT=${KAVRO_VENDOR_CJK_FONT}
    -DSCRCPY_SERVER=${KAVRO_SCRCPY_SERVER}
    "-DEXTRACTOR_SCRIPTS=$<JOIN:$<TARGET_PROPERTY:kavro_vendor,KAVRO_EXTRACTOR_SCRIPTS>,|>"
    "-DRESOLVER_VERSION=$<TARGET_PROPERTY:kavro_vendor,KAVRO_RESOLVER_VERSION>"
    -P ${PROJECT_SOURCE_DIR}/cmake/KavroVendorAssemble.cmake
  BYPRODUCTS
    ${KAVRO_FFMPEG_MANIFEST_JSON} ${KAVRO_FFMPEG_MANIFEST_INC}
    ${KAVRO_EXTRACTOR_MANIFEST_JSON} ${KAVRO_EXTRACTOR_MANIFEST_INC}
  COMMENT "Assembling the packaged tools in ${KAVRO_VENDOR_DIR}"
  VERBATIM)

# kavro_vendor_add_extractor_scripts(VERSION <release> FILES <file>...)
# Packages the link extractor's entry scripts at the top of vendor/media-extractor; <release> is
# recorded in its manifest as "kavroResolverVersion".
function(kavro_vendor_add_extractor_scripts)
  cmake_parse_arguments(ARG "" "VERSION" "FILES" ${ARGN})
  set(files)
  foreach(file IN LISTS ARG_FILES)
    get_filename_component(file "${file}" ABSOLUTE)
    list(APPEND files "${file}")
  endforeach()
  set_property(TARGET kavro_vendor APPEND PROPERTY KAVRO_EXTRACTOR_SCRIPTS ${files})
  set_property(TARGET kavro_vendor PROPERTY KAVRO_RESOLVER_VERSION "${ARG_VERSION}")
endfunction()
