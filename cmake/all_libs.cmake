# bellwick_all_libs(<out-var> [EXCEPT <targets...>]): every package library
# that exists, for programs (benchmarks, process-level tests) that may use any
# of them. The list is of generator expressions, decided when the build files
# are written: a folder configured before the libraries (the end-to-end tests,
# whose one large unit should be among the first compiles) may take it.
function(bellwick_all_libs out)
  cmake_parse_arguments(A "" "" "EXCEPT" ${ARGN})
  set(libs "")
  foreach(t bw_rt bw_observability bw_db bw_proto bw_chatwire bw_protocol_shared bw_net bw_flags
            bw_session bw_wscore bw_pbws bw_chatcmd bw_auth bw_agenttoken bw_mesh bw_meshstate
            bw_config bw_server bw_handler bw_tervald bw_tervald_testing bw_e2e_support)
    if(NOT t IN_LIST A_EXCEPT)
      list(APPEND libs "$<TARGET_NAME_IF_EXISTS:${t}>")
    endif()
  endforeach()
  set(${out} ${libs} PARENT_SCOPE)
endfunction()
