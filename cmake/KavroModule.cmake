# Helpers that give every module the same shape: one static library per module (or per
# component of core), sources found in its folder, the src/ folder as include root.

set(KAVRO_WARNINGS -Wall -Wextra -Wpedantic)
if(KAVRO_WERROR)
  list(APPEND KAVRO_WARNINGS -Werror)
endif()

# kavro_add_library(<name> SOURCE_DIRS <dir>... [DEPS <target>...])
# Builds the static library kavro_<name> from the .cpp files of the given folders (relative to
# the current source folder; "." takes only the files directly in it).
function(kavro_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCE_DIRS;DEPS" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_SOURCE_DIRS)
    if(dir STREQUAL ".")
      file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    else()
      file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    endif()
    list(APPEND sources ${found})
  endforeach()
  if(sources)
    add_library(kavro_${name} STATIC ${sources})
    target_include_directories(kavro_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(kavro_${name} PRIVATE ${KAVRO_WARNINGS})
    target_link_libraries(kavro_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(kavro_${name} INTERFACE)
    target_include_directories(kavro_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(kavro_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# kavro_add_tests(<name> SOURCE_DIRS <dir>... LIBS <target>... LABELS <label>... [NETNS])
# One GoogleTest executable; each test case becomes a CTest test with the given labels.
# NETNS runs every case in a network namespace of its own with only loopback up, so tests that
# bind fixed ports run in parallel and cannot reach another address.
function(kavro_add_tests name)
  cmake_parse_arguments(ARG "NETNS" "" "SOURCE_DIRS;LIBS;LABELS" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_SOURCE_DIRS)
    if(dir STREQUAL ".")
      file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    else()
      file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    endif()
    list(APPEND sources ${found})
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_compile_options(${name} PRIVATE ${KAVRO_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KAVRO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KAVRO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(ARG_NETNS)
    set_target_properties(${name} PROPERTIES
      CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/scripts/netns-run")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300)
endfunction()
