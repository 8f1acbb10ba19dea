# Helpers that give every module the same shape: one static library per module (or per
# component of core), sources found in its folder, the src/ folder as include root.

set(KAVRO_WARNINGS -Wall -Wextra -Wpedantic)
# libstdc++ 12 marks its own get_temporary_buffer deprecated and calls it from stable_sort and
# stable_partition; clang reports that call, inside the library, against every caller. Without
# __DEPRECATED the library leaves its deprecation marks out; every other one is still reported.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND KAVRO_WARNINGS -U__DEPRECATED)
endif()
if(KAVRO_WERROR)
  list(APPEND KAVRO_WARNINGS -Werror)
endif()

# kavro_folder_sources(<out-var> <dir>...)
# The .cpp files of the given folders, relative to the current source folder: "." takes the
# files directly in it and under its detail/ folder, any other folder everything below it. A file
# added or removed there configures again.
function(kavro_folder_sources out)
  set(sources)
  foreach(dir IN LISTS ARGN)
    if(dir STREQUAL ".")
      file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
      file(GLOB_RECURSE internal CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/detail/*.cpp)
      list(APPEND found ${internal})
    else()
      file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    endif()
    list(APPEND sources ${found})
  endforeach()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# kavro_add_library(<name> SOURCE_DIRS <dir>... [ALONE <file>...] [DEPS <target>...])
# Builds the static library kavro_<name> from the .cpp files of the given folders (relative to
# the current source folder, found as kavro_folder_sources finds them). ALONE files (relative to
# the current source folder) are never batched: their own source-file properties (definitions,
# extra dependencies) only apply when they are compiled by themselves.
function(kavro_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCE_DIRS;ALONE;DEPS" ${ARGN})
  kavro_folder_sources(sources ${ARG_SOURCE_DIRS})
  set(alone)
  foreach(file IN LISTS ARG_ALONE)
    list(APPEND alone ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  endforeach()
  if(alone)
    list(REMOVE_ITEM sources ${alone})
  endif()
  if(sources)
    kavro_unity_sources(sources kavro_${name} "${KAVRO_LIBRARY_UNITY_BATCH}" ${sources})
    add_library(kavro_${name} STATIC ${sources} ${alone})
    target_include_directories(kavro_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(kavro_${name} PRIVATE ${KAVRO_WARNINGS})
    kavro_unity_options(kavro_${name} "${KAVRO_LIBRARY_UNITY_BATCH}")
    target_link_libraries(kavro_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(kavro_${name} INTERFACE)
    target_include_directories(kavro_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(kavro_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# kavro_unity_sources(<out-var> <target> <batch> <source>...)
# The sources to compile for <target>: the files themselves, or with <batch> > 0 batch files
# that include <batch> of them each. The batches name their files relative to the checkout
# (CMake's own unity files use absolute paths, which a compiler cache cannot share between
# clones in different folders).
function(kavro_unity_sources out target batch)
  set(sources ${ARGN})
  if(NOT batch GREATER 0)
    set(${out} ${sources} PARENT_SCOPE)
    return()
  endif()
  list(SORT sources)
  list(LENGTH sources total)
  set(batches)
  set(content "")
  set(position 0)
  foreach(source IN LISTS sources)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
    string(APPEND content "#include \"${relative}\"\n")
    math(EXPR position "${position} + 1")
    math(EXPR in_batch "${position} % ${batch}")
    if(in_batch EQUAL 0 OR position EQUAL total)
      math(EXPR index "(${position} - 1) / ${batch}")
      set(batch_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_batches/batch_${index}.cpp)
      file(CONFIGURE OUTPUT ${batch_file}
        CONTENT "// Generated: one compile of several source files.\n${content}")
      list(APPEND batches ${batch_file})
      set(content "")
    endif()
  endforeach()
  set(${out} ${batches} PARENT_SCOPE)
endfunction()

# kavro_unity_options(<target> <batch>)
# What compiling batches needs: the checkout as an include folder (the batches name their files
# from it) and no warning about types of anonymous namespaces in classes: a batch includes .cpp
# files, which g++ takes for headers, where that is a fault; in a .cpp file it is not.
function(kavro_unity_options target batch)
  if(batch GREATER 0)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# kavro_test_sources(<out-var> <target> <source>...)
# The sources to compile for the test code of <target>, batched by KAVRO_TEST_UNITY_BATCH.
function(kavro_test_sources out target)
  kavro_unity_sources(sources ${target} "${KAVRO_TEST_UNITY_BATCH}" ${ARGN})
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# kavro_test_code(<target>)
# The compile options of test code: warnings and KAVRO_TEST_COMPILE_OPTIONS; for batched
# sources the checkout as an include folder (the batches name their files from it).
function(kavro_test_code target)
  target_compile_options(${target} PRIVATE ${KAVRO_WARNINGS} ${KAVRO_TEST_COMPILE_OPTIONS})
  kavro_unity_options(${target} "${KAVRO_TEST_UNITY_BATCH}")
endfunction()

# kavro_add_tests(<name> SOURCE_DIRS <dir>... LIBS <target>... LABELS <label>... [NETNS]
#                 [TIMEOUT <seconds>])
# One GoogleTest executable; each test case becomes a CTest test with the given labels. A module's
# cases of one kind (labels, namespace) share an executable, so that the headers they have in
# common are compiled once per batch rather than once per executable; each case still runs as a
# process of its own.
# NETNS runs every case in a network namespace of its own with only loopback up, so tests that
# bind fixed ports run in parallel and cannot reach another address.
# TIMEOUT (300 s by default) is when ctest kills a case: it only detects a hang, so it stands far
# above what a case takes on a loaded machine, and above the tests' own hang limit (three minutes
# a wait), so that a hung wait is reported by the test. Cases that run FFmpeg, the extractor,
# captures or a browser several times over take more.
function(kavro_add_tests name)
  cmake_parse_arguments(ARG "NETNS" "TIMEOUT" "SOURCE_DIRS;LIBS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  kavro_folder_sources(sources ${ARG_SOURCE_DIRS})
  if(NOT sources)
    return()
  endif()
  kavro_test_sources(sources ${name} ${sources})
  add_executable(${name} ${sources})
  kavro_test_code(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} kavro_test_paths
    GTest::gtest GTest::gmock kavro_test_main)
  if(ARG_NETNS)
    set_target_properties(${name} PROPERTIES
      CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/scripts/netns-run")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
endfunction()
