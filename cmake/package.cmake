# bellwick_package(NAME <target> [DEPS <targets...>] [TEST_DEPS <targets...>]
#                  [EXCLUDE <files...>] [NO_PCH] [TEST_TIMEOUT <s>])
#
# Builds the folder's *.cpp (except *_test.cpp, *_benchmark.cpp, *_fuzz.cpp
# and the EXCLUDE files, which the folder builds into a target of its own,
# such as a test-support library) into the static library <target>, and its
# *_test.cpp files into one test program <target>_test whose cases CTest runs
# one by one under the label "unit" (with BELLWICK_TESTS). Each
# <name>_benchmark.cpp is a benchmark program (bellwick_benchmark_program,
# built by the target "bench" only). Each <name>_fuzz.cpp is a fuzz target
# (tests/fuzz/fuzz_target.h), linked with <target> and the TEST_DEPS: a
# libFuzzer program with BELLWICK_FUZZ, else the unit test <name>_replay_test.
# Headers are included from the src/ root: #include "rt/chan.h".
# TEST_TIMEOUT: what one test case may take (bellwick_test_program).
# The library and its tests reuse the precompiled headers (cmake/pch.cmake)
# unless NO_PCH is given: for a package whose units include neither protobuf
# nor nlohmann-json, loading them costs more than the parsing they save.
#
# bellwick_test_program(<target> LABEL <label> [COST <n>] [TIMEOUT <s>])
#
# Makes <target> a GoogleTest program in build/tests whose cases CTest runs one
# by one under <label>. A higher COST starts its cases before others when
# tests run in parallel (CTest has no timings of its own in a fresh build).
# Each case may take TIMEOUT seconds (default BELLWICK_UNIT_TEST_TIMEOUT) times
# BELLWICK_TEST_TIMEOUT_SCALE before CTest ends it as failed: a case that
# hangs is reported within two minutes instead of holding a slot until a
# time-out of many minutes.
#
# Most unit test cases take a second or two under ASan; the heaviest (a
# 60 MiB message through the agent endpoint, thousands of connections to the
# HTTP server) take 20 to 50 s on a loaded machine, and their own waits are
# bounded by deadlines of 10 to 120 s: 120 s lets such a wait run out and be
# reported. ThreadSanitizer runs the same code 5 to 15 times slower: the
# tsan build scales by 5.
set(BELLWICK_UNIT_TEST_TIMEOUT 120)
if(BELLWICK_SANITIZE STREQUAL "tsan")
  set(bw_timeout_scale 5)
else()
  set(bw_timeout_scale 1)
endif()
set(BELLWICK_TEST_TIMEOUT_SCALE ${bw_timeout_scale} CACHE STRING "factor applied to every test time-out")
function(bellwick_test_program target)
  cmake_parse_arguments(T "" "LABEL;COST;TIMEOUT" "" ${ARGN})
  if(NOT T_COST)
    set(T_COST 0)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${BELLWICK_UNIT_TEST_TIMEOUT})
  endif()
  math(EXPR timeout "${T_TIMEOUT} * ${BELLWICK_TEST_TIMEOUT_SCALE}")
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # Listing a program's cases is allowed 120 s, for a loaded machine.
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES LABELS ${T_LABEL} TIMEOUT ${timeout} COST ${T_COST})
endfunction()

# bellwick_test_code(<target>)
#
# Marks <target> as test code: it compiles with BELLWICK_TEST_CODE_OPTIONS
# (set by the sanitizer build; the precompiled test header bw_test_pch has
# them too).
function(bellwick_test_code target)
  target_compile_options(${target} PRIVATE ${BELLWICK_TEST_CODE_OPTIONS})
endfunction()

# bellwick_benchmark_program(<target> <sources...>)
#
# A Google Benchmark program in build/bench, left out of the default build:
# the target "bench" builds every one of them.
function(bellwick_benchmark_program target)
  add_executable(${target} EXCLUDE_FROM_ALL ${ARGN})
  target_link_libraries(${target} PRIVATE benchmark::benchmark)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  bellwick_use_pch(${target})
  add_dependencies(bench ${target})
endfunction()

function(bellwick_package)
  cmake_parse_arguments(P "NO_PCH" "NAME;TEST_TIMEOUT" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/internal/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/internal/*_test.cpp)
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_benchmark.cpp)
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  list(TRANSFORM P_EXCLUDE PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  list(REMOVE_ITEM srcs ${tests} ${benches} ${fuzzers} ${P_EXCLUDE} "")
  if(srcs)
    add_library(${P_NAME} STATIC ${srcs})
    set(scope PUBLIC)
  else()
    add_library(${P_NAME} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${P_NAME} ${scope} ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${P_NAME} ${scope} ${P_DEPS} Threads::Threads)
  if(srcs AND NOT P_NO_PCH)
    bellwick_use_pch(${P_NAME})
  endif()
  if(tests AND BELLWICK_TESTS)
    add_executable(${P_NAME}_test ${tests})
    target_link_libraries(${P_NAME}_test PRIVATE ${P_NAME} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    bellwick_test_code(${P_NAME}_test)
    if(NOT P_NO_PCH)
      bellwick_use_pch(${P_NAME}_test TEST)
    endif()
    bellwick_test_program(${P_NAME}_test LABEL unit TIMEOUT ${P_TEST_TIMEOUT})
  endif()
  if(TARGET benchmark::benchmark)
    foreach(bench IN LISTS benches)
      get_filename_component(bname ${bench} NAME_WE)
      bellwick_benchmark_program(${bname} ${bench})
      target_link_libraries(${bname} PRIVATE ${P_NAME} benchmark::benchmark_main)
    endforeach()
  endif()
  if(BELLWICK_TESTS OR BELLWICK_FUZZ)
    foreach(fuzzer IN LISTS fuzzers)
      bellwick_fuzz_target(${fuzzer} ${P_NAME} ${P_TEST_DEPS})
    endforeach()
  endif()
endfunction()

# bellwick_fuzz_target(<source> <libraries...>)
#
# The fuzz target <name>_fuzz.cpp. With BELLWICK_FUZZ: the libFuzzer program
# fuzz/<name>_fuzz, which writes its seeds into the corpus folder it is given
# (tests/fuzz/seed_writer.cpp), and a member of the target "fuzzers".
# Otherwise: the test program <name>_fuzz_replay_test that feeds the seeds and
# every file in tests/fuzz/findings/<name>_fuzz/ (inputs that once failed)
# to the target.
function(bellwick_fuzz_target source)
  get_filename_component(name ${source} NAME_WE)
  if(BELLWICK_FUZZ)
    add_executable(${name} ${source})
    target_link_libraries(${name} PRIVATE ${ARGN} bw_fuzz_seed_writer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    set_property(GLOBAL APPEND PROPERTY BELLWICK_FUZZERS ${name})
  else()
    add_executable(${name}_replay_test ${source})
    target_link_libraries(${name}_replay_test PRIVATE ${ARGN} bw_fuzz_replay)
    bellwick_use_pch(${name}_replay_test TEST)
    bellwick_test_code(${name}_replay_test)
    set_target_properties(${name}_replay_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    math(EXPR timeout "${BELLWICK_UNIT_TEST_TIMEOUT} * ${BELLWICK_TEST_TIMEOUT_SCALE}")
    gtest_discover_tests(${name}_replay_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_PREFIX ${name}.
                         EXTRA_ARGS --findings=${CMAKE_SOURCE_DIR}/tests/fuzz/findings/${name}
                         PROPERTIES LABELS unit TIMEOUT ${timeout})
  endif()
endfunction()
