# Shared compile settings and the one-library-per-folder convention.

add_library(kelvara_warnings INTERFACE)
target_compile_options(kelvara_warnings INTERFACE -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow)
# Warnings are errors in CI. The choice is cached, so an automatic re-run of CMake (a new source
# file found by glob) keeps it even when CI is not set in that shell.
option(KELVARA_WERROR "Treat compiler warnings as errors" OFF)
if(DEFINED ENV{CI})
  set(KELVARA_WERROR ON CACHE BOOL "Treat compiler warnings as errors" FORCE)
endif()
if(KELVARA_WERROR)
  target_compile_options(kelvara_warnings INTERFACE -Werror)
endif()

# The sanitizer build (./test.sh --sanitize): AddressSanitizer and UndefinedBehaviorSanitizer on
# everything built here, failing at the first report.
option(KELVARA_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(KELVARA_SANITIZE)
  # At -O1 with the sanitizers, g++ 12 reports uninitialised use inside libstdc++ (regex, optional)
  # that does not exist; the optimised build keeps that warning.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
                      -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=address,undefined)
endif()

# kelvara_library(<folder> [LINKS ...]): a static library of every .cpp below src/<folder>,
# exported as kelvara::<folder>. Sources are found by glob so that parallel work in one
# folder needs no edits here; CONFIGURE_DEPENDS re-runs the glob on every build. The kelvara::
# libraries among LINKS are remembered for the layering check below.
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
  set(links)
  foreach(link ${ARG_LINKS})
    if(link MATCHES "^kelvara::(.+)$")
      list(APPEND links ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY KELVARA_LIBRARIES ${folder})
  set_property(GLOBAL PROPERTY KELVARA_LINKS_${folder} ${links})
  set_property(GLOBAL PROPERTY KELVARA_DIR_${folder} ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# The libraries that `folder` may include from: itself and everything it links, transitively.
function(kelvara_reachable folder out)
  set(reached ${folder})
  set(queue ${folder})
  while(queue)
    list(POP_FRONT queue current)
    get_property(links GLOBAL PROPERTY KELVARA_LINKS_${current})
    foreach(link ${links})
      if(NOT link IN_LIST reached)
        list(APPEND reached ${link})
        list(APPEND queue ${link})
      endif()
    endforeach()
  endwhile()
  set(${out} ${reached} PARENT_SCOPE)
endfunction()

# Fails the configuration when a library includes a header of a kelvara library it does not link,
# so that the graph stated in CMake is the graph the code has.
function(kelvara_check_layering)
  get_property(libraries GLOBAL PROPERTY KELVARA_LIBRARIES)
  set(problems)
  foreach(folder ${libraries})
    kelvara_reachable(${folder} allowed)
    get_property(dir GLOBAL PROPERTY KELVARA_DIR_${folder})
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.h)
    foreach(file ${files})
      file(STRINGS ${file} lines REGEX "^#include \"[a-z_]+/")
      foreach(line ${lines})
        string(REGEX REPLACE "^#include \"([a-z_]+)/.*$" "\\1" included "${line}")
        if(included IN_LIST libraries AND NOT included IN_LIST allowed)
          file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${file})
          list(APPEND problems "${shown} includes ${included}/, which kelvara::${folder} does not link")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "Library layering broken:\n  ${text}")
  endif()
endfunction()

# kelvara_tests(<folder> [LINKS ...] [FIXTURES ...]): one GoogleTest executable of every
# *_test.cpp below tests/<folder>, registered with CTest. The folder's other sources are its
# fixtures, a library `<folder>_fixtures` that other test folders name in FIXTURES.
function(kelvara_tests folder)
  cmake_parse_arguments(ARG "" "" "LINKS;FIXTURES" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB fixtures CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  list(FILTER fixtures EXCLUDE REGEX "_test\\.cpp$")
  set(fixture_links)
  foreach(other ${ARG_FIXTURES})
    list(APPEND fixture_links ${other}_fixtures)
  endforeach()
  set(fixture_sources ${fixtures})
  list(FILTER fixture_sources INCLUDE REGEX "\\.cpp$")
  if(fixture_sources)
    add_library(${folder}_fixtures STATIC ${fixtures})
    target_link_libraries(${folder}_fixtures PUBLIC ${ARG_LINKS} ${fixture_links} kelvara::test_kit GTest::gmock
                          PRIVATE kelvara_warnings)
  else()
    add_library(${folder}_fixtures INTERFACE ${fixtures})
    target_link_libraries(${folder}_fixtures INTERFACE ${ARG_LINKS} ${fixture_links} kelvara::test_kit GTest::gmock)
  endif()
  if(NOT sources)
    return()
  endif()
  set(target ${folder}_tests)
  add_executable(${target} ${sources})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${folder}_fixtures kelvara_test_main kelvara_warnings)
  # Tests of shipped data read the assets from the source tree.
  target_compile_definitions(${target} PRIVATE KELVARA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 300
                                  SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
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
