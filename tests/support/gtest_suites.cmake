# Registers a test program's tests with CTest one test suite at a time: each
# CTest test runs one suite (--gtest_filter=Suite.*) in one process. A start
# of a sanitizer program costs up to a CPU-second (relocations, registering
# globals, the leak scan at exit), so a process per test case spent about
# half of the suite's time starting up; a suite's SetUpTestSuite fixture is now also built
# once for all its cases. The CTest test of suite S of tests/test_x is
# x:S (`ctest -R S` runs it); a single case runs as
# `tests/test_x --gtest_filter=S.Case`.
#
# Included by tests/CMakeLists.txt (lumora_gtest_suites), and run as a script
# after each link (-P, with EXE, OUT, WORKDIR, TIMEOUT and COSTS set): the
# program lists its tests and OUT gets an add_test per suite.

if(CMAKE_SCRIPT_MODE_FILE)
  execute_process(COMMAND "${EXE}" --gtest_list_tests
                  WORKING_DIRECTORY "${WORKDIR}"
                  OUTPUT_VARIABLE listing
                  RESULT_VARIABLE status
                  TIMEOUT 120)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${status}):\n${listing}")
  endif()
  # The expected seconds of the slow suites, so that CTest starts them
  # first even without the cost data of an earlier run.
  set(costs "")
  if(EXISTS "${COSTS}")
    file(STRINGS "${COSTS}" costs REGEX "^[^#]")
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  get_filename_component(program "${EXE}" NAME)
  string(REGEX REPLACE "^test_" "" program "${program}")
  set(script "")
  set(suite "")
  set(cases 0)
  macro(flush_suite)
    # A suite whose cases are all disabled, or that is disabled itself, runs
    # nothing: no test for it.
    if(NOT suite STREQUAL "" AND cases GREATER 0 AND NOT suite MATCHES "^DISABLED_")
      # No skip pattern: a suite's output also holds its other cases'
      # failures, which a matched pattern would hide as a skip. The test main
      # exits with 77 when every case of the run skipped (support/gtest_main.cpp).
      set(props WORKING_DIRECTORY "${WORKDIR}" TIMEOUT ${TIMEOUT} SKIP_RETURN_CODE 77)
      foreach(cost IN LISTS costs)
        if(cost MATCHES "^([^ ]+) +([0-9.]+)$" AND CMAKE_MATCH_1 STREQUAL suite)
          list(APPEND props COST ${CMAKE_MATCH_2})
        endif()
      endforeach()
      set(quoted "")
      foreach(p IN LISTS props)
        string(APPEND quoted " [==[${p}]==]")
      endforeach()
      # Named program:Suite, as two programs may hold suites of one name.
      set(name "${program}:${suite}")
      string(APPEND script "add_test([==[${name}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==])\n"
                           "set_tests_properties([==[${name}]==] PROPERTIES${quoted})\n")
    endif()
  endmacro()
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      set(next "${CMAKE_MATCH_1}")
      flush_suite()
      set(suite "${next}")
      set(cases 0)
    elseif(line MATCHES "^  ([^ ]+)" AND NOT CMAKE_MATCH_1 MATCHES "^DISABLED_")
      math(EXPR cases "${cases} + 1")
    endif()
  endforeach()
  flush_suite()
  file(WRITE "${OUT}" "${script}")
  return()
endif()

set(LUMORA_GTEST_SUITES_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

# The program's suites, listed after each link into a file that CTest reads.
function(lumora_gtest_suites target)
  cmake_parse_arguments(S "" "TIMEOUT;COSTS" "" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  # A changed costs file lists the suites again (through a new link).
  if(S_COSTS)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${S_COSTS}")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
                     COMMAND "${CMAKE_COMMAND}" -D "EXE=$<TARGET_FILE:${target}>" -D "OUT=${out}"
                             -D "WORKDIR=${CMAKE_CURRENT_BINARY_DIR}" -D "TIMEOUT=${S_TIMEOUT}"
                             -D "COSTS=${S_COSTS}" -P "${LUMORA_GTEST_SUITES_SCRIPT}"
                     BYPRODUCTS "${out}"
                     VERBATIM)
  set(include "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  file(WRITE "${include}" "if(EXISTS [==[${out}]==])\n  include([==[${out}]==])\nelse()\n"
                          "  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include}")
endfunction()
