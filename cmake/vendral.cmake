# vendral_package(NAME <target>
#                 SOURCES <files...>          library sources (a header-only package leaves this out)
#                 DEPS <targets...>           libraries the package links against
#                 TESTS <files...>            unit test sources, built into <target>_test
#                 TEST_DEPS <targets...>      extra libraries for the tests only
#                 LABELS <label>              CTest label of the tests: unit (default) or e2e
#                 TEST_TIMEOUT <seconds>      per-test time-out (default 120)
#                 TEST_PROCESSORS <n>)        ctest slots each case takes (default 1): a case that runs
#                                             a whole world of programs counts as several
#
# DEPS (and TEST_DEPS for the tests) are also what the package may include: cmake/includes.cmake
# fails the build of a target that includes from a folder of the tree it does not link.
# Makes one static library (or an INTERFACE library when there are no sources) and one
# GoogleTest executable whose cases are registered with CTest one by one.
function(vendral_package)
  cmake_parse_arguments(P "" "NAME;TEST_TIMEOUT;TEST_PROCESSORS" "SOURCES;DEPS;TESTS;TEST_DEPS;LABELS" ${ARGN})
  if(NOT P_NAME)
    message(FATAL_ERROR "vendral_package: NAME is required")
  endif()
  if(P_SOURCES)
    add_library(${P_NAME} STATIC ${P_SOURCES})
    target_link_libraries(${P_NAME} PUBLIC ${P_DEPS})
  else()
    add_library(${P_NAME} INTERFACE)
    target_link_libraries(${P_NAME} INTERFACE ${P_DEPS})
  endif()
  if(P_TESTS AND VENDRAL_BUILD_TESTS)
    # One label per package: test discovery at test time drops all but the first of a list.
    set(P_LABEL "")
    if(P_LABELS)
      list(GET P_LABELS 0 P_LABEL)
    endif()
    if(NOT P_LABEL)
      set(P_LABEL unit)
    endif()
    if(NOT P_TEST_TIMEOUT)
      set(P_TEST_TIMEOUT 120)
    endif()
    add_executable(${P_NAME}_test ${P_TESTS})
    # Tests may link the test tools (scripts/check-sides.py).
    set_target_properties(${P_NAME}_test PROPERTIES VENDRAL_TEST ON)
    target_link_libraries(${P_NAME}_test PRIVATE ${P_NAME} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    # ctest starts the costliest tests first. A fresh clone has no timings of its own, so the
    # end-to-end cases (seconds to minutes each) are marked costly, by their time-out: started
    # last, they would run alone at the end while the cores that finished the unit tests wait.
    set(P_COST 1)
    if(P_LABEL STREQUAL "e2e")
      set(P_COST ${P_TEST_TIMEOUT})
    endif()
    if(NOT P_TEST_PROCESSORS)
      set(P_TEST_PROCESSORS 1)
    endif()
    # Listing the cases runs the sanitizer-built executable; on a busy two-core machine that takes
    # longer than the 5 s ctest allows by default.
    gtest_discover_tests(${P_NAME}_test
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      TEST_PREFIX "${P_NAME}."
      PROPERTIES LABELS "${P_LABEL}" TIMEOUT ${P_TEST_TIMEOUT} COST ${P_COST} PROCESSORS ${P_TEST_PROCESSORS})
  endif()
endfunction()

# vendral_fuzz(NAME <target> SOURCES <files...> DEPS <targets...>)
#
# A libFuzzer executable, built only with -DVENDRAL_BUILD_FUZZ=ON (clang 16). `make fuzz` runs
# every target it lists with the seed corpus in tests/fuzz/<target>/ (docs/fuzzing.md).
function(vendral_fuzz)
  cmake_parse_arguments(F "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT VENDRAL_BUILD_FUZZ)
    # Not built here, but its includes are checked all the same (cmake/includes.cmake).
    set_property(GLOBAL APPEND PROPERTY VENDRAL_UNBUILT_FUZZ ${F_NAME})
    set_property(GLOBAL PROPERTY VENDRAL_FUZZ_${F_NAME}_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set_property(GLOBAL PROPERTY VENDRAL_FUZZ_${F_NAME}_SOURCES ${F_SOURCES})
    set_property(GLOBAL PROPERTY VENDRAL_FUZZ_${F_NAME}_DEPS ${F_DEPS})
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  set_target_properties(${F_NAME} PROPERTIES VENDRAL_TEST ON)
  target_link_libraries(${F_NAME} PRIVATE ${F_DEPS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
endfunction()
