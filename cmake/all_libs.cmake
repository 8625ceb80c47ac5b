# bellwick_all_libs(<out-var>): every package library that exists, for programs
# (benchmarks, process-level tests) that may use any of them.
function(bellwick_all_libs out)
  set(libs "")
  foreach(t bw_rt bw_observability bw_db bw_proto bw_chatwire bw_protocol_shared bw_net bw_flags
            bw_session bw_wscore bw_pbws bw_chatcmd bw_auth bw_agenttoken bw_mesh bw_meshstate
            bw_config bw_server bw_handler bw_tervald bw_tervald_testing bw_e2e_support)
    if(TARGET ${t})
      list(APPEND libs ${t})
    endif()
  endforeach()
  set(${out} ${libs} PARENT_SCOPE)
endfunction()
