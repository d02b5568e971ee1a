# Shared compile settings and the one-library-per-folder convention.

add_library(kelvara_warnings INTERFACE)
target_compile_options(kelvara_warnings INTERFACE -Wall -Wextra -Wpedantic)
# Warnings are errors in CI. The choice is cached, so an automatic re-run of CMake (a new source
# file found by glob) keeps it even when CI is not set in that shell.
option(KELVARA_WERROR "Treat compiler warnings as errors" OFF)
if(DEFINED ENV{CI})
  set(KELVARA_WERROR ON CACHE BOOL "Treat compiler warnings as errors" FORCE)
endif()
if(KELVARA_WERROR)
  target_compile_options(kelvara_warnings INTERFACE -Werror)
endif()

# kelvara_library(<folder> [LINKS ...]): a static library of every .cpp below src/<folder>,
# exported as kelvara::<folder>. Sources are found by glob so that parallel work in one
# folder needs no edits here; CONFIGURE_DEPENDS re-runs the glob on every build.
function(kelvara_library folder)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  if(sources)
    add_library(kelvara_${folder} STATIC ${sources} ${headers})
    target_include_directories(kelvara_${folder} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(kelvara_${folder} PUBLIC ${ARG_LINKS} PRIVATE kelvara_warnings)
  else()
    # A folder whose code is still to come passes its dependencies on.
    add_library(kelvara_${folder} INTERFACE)
    target_include_directories(kelvara_${folder} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(kelvara_${folder} INTERFACE ${ARG_LINKS})
  endif()
  add_library(kelvara::${folder} ALIAS kelvara_${folder})
endfunction()

# kelvara_tests(<folder> [LINKS ...]): one GoogleTest executable of every *_test.cpp below
# tests/<folder>, registered with CTest.
function(kelvara_tests folder)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  set(target ${folder}_tests)
  add_executable(${target} ${sources})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARG_LINKS} kelvara::test_support GTest::gmock
                        kelvara_warnings)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 300)
endfunction()

# Adds every direct subfolder of the current folder that has a CMakeLists.txt, so that programs
# and benchmarks can be added side by side without editing a shared list.
function(kelvara_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
