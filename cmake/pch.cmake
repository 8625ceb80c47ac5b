# Precompiled headers. The third-party headers that most units include (Asio,
# protobuf with the generated wire schema, nlohmann-json and the standard
# library; GoogleTest and GoogleMock for tests) take longer to parse than
# many units' own code. They are compiled once per build into two headers:
# bw_pch for the package libraries and programs, bw_test_pch (the same set
# and GoogleTest) for the test programs; every other target reuses one of the
# two (REUSE_FROM), which needs the same compile options, definitions and
# sanitizer flags: they are all set for the whole tree in the top
# CMakeLists.txt. A unit still includes what it uses; the precompiled header
# only saves the parsing. BELLWICK_PCH=OFF builds without them.
#
# bellwick_use_pch(<target> [TEST]) makes <target> reuse bw_pch (bw_test_pch
# with TEST).
option(BELLWICK_PCH "precompile the heavy third-party headers once per build" ON)

set(bw_pch_headers
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <deque> <filesystem> <functional>
  <future> <map> <memory> <mutex> <optional> <set> <string> <string_view> <thread>
  <unordered_map> <utility> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/detached.hpp> <boost/asio/io_context.hpp> <boost/asio/post.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/thread_pool.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/use_future.hpp>
  <boost/asio/ip/tcp.hpp>
  <nlohmann/json.hpp>
  <google/protobuf/message.h>
  <proto/v2/gateway.pb.h> <proto/v2/gateway_ws.pb.h>)

function(bellwick_use_pch target)
  if(NOT BELLWICK_PCH)
    return()
  endif()
  cmake_parse_arguments(U "TEST" "" "" ${ARGN})
  if(U_TEST)
    target_precompile_headers(${target} REUSE_FROM bw_test_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM bw_pch)
  endif()
  # Where the precompiled header cannot be used it is included as text: the
  # generated schema must be found then too.
  target_include_directories(${target} SYSTEM PRIVATE ${CMAKE_BINARY_DIR}/gen)
endfunction()

if(BELLWICK_PCH)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pch/pch.cpp CONTENT "// The unit that precompiles the shared headers.\n")
  add_library(bw_pch STATIC ${CMAKE_BINARY_DIR}/pch/pch.cpp)
  target_link_libraries(bw_pch PUBLIC Boost::headers bw_proto nlohmann_json::nlohmann_json Threads::Threads)
  target_precompile_headers(bw_pch PRIVATE ${bw_pch_headers})
  if(BELLWICK_TESTS)
    add_library(bw_test_pch STATIC ${CMAKE_BINARY_DIR}/pch/pch.cpp)
    target_link_libraries(bw_test_pch PUBLIC Boost::headers bw_proto nlohmann_json::nlohmann_json Threads::Threads
                                             GTest::gmock GTest::gtest)
    target_precompile_headers(bw_test_pch PRIVATE ${bw_pch_headers} <gmock/gmock.h> <gtest/gtest.h>)
    target_compile_options(bw_test_pch PRIVATE ${BELLWICK_TEST_CODE_OPTIONS})
  endif()
endif()
