# bellwick_package(NAME <target> [DEPS <targets...>] [TEST_DEPS <targets...>]
#                  [EXCLUDE <files...>])
#
# Builds the folder's *.cpp (except *_test.cpp, *_benchmark.cpp and the
# EXCLUDE files, which the folder builds into a target of its own, such as a
# test-support library) into the static library <target>, and its *_test.cpp
# files into one test program <target>_test whose cases CTest runs one by one
# under the label "unit".
# Headers are included from the src/ root: #include "rt/chan.h".
#
# bellwick_test_program(<target> LABEL <label> [COST <n>])
#
# Makes <target> a GoogleTest program in build/tests whose cases CTest runs one
# by one under <label>. A higher COST starts its cases before others when
# tests run in parallel (CTest has no timings of its own in a fresh build).
function(bellwick_test_program target)
  cmake_parse_arguments(T "" "LABEL;COST" "" ${ARGN})
  if(NOT T_COST)
    set(T_COST 0)
  endif()
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # Listing a program's cases is allowed 120 s, for a loaded machine.
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES LABELS ${T_LABEL} TIMEOUT 300 COST ${T_COST})
endfunction()

function(bellwick_package)
  cmake_parse_arguments(P "" "NAME" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/internal/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/internal/*_test.cpp)
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_benchmark.cpp)
  list(TRANSFORM P_EXCLUDE PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  list(REMOVE_ITEM srcs ${tests} ${benches} ${P_EXCLUDE} "")
  if(srcs)
    add_library(${P_NAME} STATIC ${srcs})
    set(scope PUBLIC)
  else()
    add_library(${P_NAME} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${P_NAME} ${scope} ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${P_NAME} ${scope} ${P_DEPS} Threads::Threads)
  if(tests)
    add_executable(${P_NAME}_test ${tests})
    target_link_libraries(${P_NAME}_test PRIVATE ${P_NAME} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    bellwick_test_program(${P_NAME}_test LABEL unit)
  endif()
  foreach(bench IN LISTS benches)
    get_filename_component(bname ${bench} NAME_WE)
    add_executable(${bname} ${bench})
    target_link_libraries(${bname} PRIVATE ${P_NAME} benchmark::benchmark benchmark::benchmark_main)
    set_target_properties(${bname} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  endforeach()
endfunction()
