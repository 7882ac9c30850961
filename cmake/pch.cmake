# Shared precompiled headers for the sanitizer builds (VENDRAL_PCH, on in the ci and tsan presets).
#
# Nearly every target compiles as one unity file, and each of those parsed the same standard
# library, fmt and (for tests) GoogleTest again: about 80,000 lines and 3 to 4 s of a clang
# sanitizer build per file, over 200 files a build. Two headers are compiled once a build instead
# and every C++ target of the tree reuses one of them: the tests GoogleTest's, the rest the one
# without it (GoogleTest's macros, FAIL and TEST among them, stay out of the product's code).
#
# What the headers list is only what most files include anyway; a file still includes what it
# uses, and the release build (gcc, no unity files, no precompiled headers) checks that it does.

option(VENDRAL_PCH "Share precompiled headers among the tree's targets" OFF)

set(VENDRAL_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstdint> <cstring> <deque>
  <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <random> <ranges> <set>
  <span> <sstream> <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h>)

# ccache caches a file compiled with a precompiled header only when told that the header's
# macros and time stamps may be left out of its hash (clang writes no time stamp: -fno-pch-timestamp).
function(vendral_pch_launcher)
  if(NOT VENDRAL_PCH OR NOT CCACHE_PROGRAM)
    return()
  endif()
  find_program(VENDRAL_ENV env REQUIRED)
  set(launcher ${VENDRAL_ENV} CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher} PARENT_SCOPE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher} PARENT_SCOPE)
endfunction()

# Every file of these builds is compiled with -pthread, as the ones that take it from GTK's or
# GLib's flags are: a header is compiled for one setting of it.
if(VENDRAL_PCH)
  add_compile_options(-pthread)
endif()

function(vendral_share_pch)
  if(NOT VENDRAL_PCH)
    return()
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VENDRAL_PCH is for the clang presets")
  endif()
  set(dir ${PROJECT_BINARY_DIR}/pch)
  # Written only when missing: a new time stamp at every configure would compile it again.
  file(CONFIGURE OUTPUT ${dir}/empty.cc CONTENT "")
  add_library(vendral_pch STATIC ${dir}/empty.cc)
  target_link_libraries(vendral_pch PRIVATE fmt::fmt)
  target_precompile_headers(vendral_pch PRIVATE ${VENDRAL_PCH_HEADERS})
  add_library(vendral_test_pch STATIC ${dir}/empty.cc)
  target_link_libraries(vendral_test_pch PRIVATE fmt::fmt GTest::gmock GTest::gtest)
  target_precompile_headers(vendral_test_pch PRIVATE ${VENDRAL_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
  foreach(p vendral_pch vendral_test_pch)
    target_compile_options(${p} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endforeach()
  foreach(t IN LISTS ARGN)
    if(t STREQUAL "vendral_pch" OR t STREQUAL "vendral_test_pch")
      continue()
    endif()
    # A header is compiled for code of one position-independence: the shared libraries' code and
    # its static parts keep parsing their own.
    get_target_property(type ${t} TYPE)
    get_target_property(pic ${t} POSITION_INDEPENDENT_CODE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$" OR pic)
      continue()
    endif()
    get_target_property(srcs ${t} SOURCES)
    set(cxx false)
    set(c false)
    foreach(s IN LISTS srcs)
      if(s MATCHES "\\.(cc|cpp|cxx)$")
        set(cxx true)
      elseif(s MATCHES "\\.c$")
        set(c true)
      endif()
    endforeach()
    if(NOT cxx OR c)
      continue()
    endif()
    get_target_property(is_test ${t} VENDRAL_TEST)
    if(is_test)
      target_precompile_headers(${t} REUSE_FROM vendral_test_pch)
    else()
      target_precompile_headers(${t} REUSE_FROM vendral_pch)
    endif()
  endforeach()
endfunction()
