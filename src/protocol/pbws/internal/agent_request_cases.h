// The verdict of every payload member of a GatewayEnvelope as the agent
// request guard gives it, for the tests of the guard and of the relay: one
// row per member, with the text a refusal carries when the desktop Remote
// switches are all off, and a builder for an envelope that passes once they
// are all on.
//
//   for (const auto& row : pbws::testing::AgentRequestTable()) {
//     gw::GatewayEnvelope env = pbws::testing::AgentRequestFor(row);
//     ...
//   }
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>
#include <vector>

#include "proto/v2/gateway.pb.h"

namespace bellwick::pbws::testing {

namespace gw = ::bellwick::gateway::v2;

enum class Verdict {
  kPass,     // relayed as sent (history_list after its paging normalisation)
  kRefused,  // the gateway's own command: "unsupported agent_request payload"
  kGated,    // relayed only with its Remote switch on; `offText` otherwise
  kChecked,  // its empty request fails with `offText`; AgentRequestFor builds one that passes
};

struct AgentRequestRow {
  std::string member;  // the oneof field's name
  int number;          // its field number
  Verdict verdict;
  std::string
      offText;  // kGated: the refusal with the switches off; kChecked: the empty request's refusal
};

inline const std::vector<AgentRequestRow>& AgentRequestTable() {
  static const std::vector<AgentRequestRow> rows = {
      {"chat_command", 10, Verdict::kRefused, ""},
      {"cron_manage", 20, Verdict::kPass, ""},
      {"history_list", 30, Verdict::kPass, ""},
      {"history_get", 31, Verdict::kPass, ""},
      {"history_rename", 32, Verdict::kPass, ""},
      {"history_delete", 33, Verdict::kPass, ""},
      {"history_prefix", 34, Verdict::kPass, ""},
      {"history_pin", 35, Verdict::kPass, ""},
      {"history_share_get", 36, Verdict::kPass, ""},
      {"history_share_set", 37, Verdict::kPass, ""},
      {"history_share_resolve", 38, Verdict::kRefused, ""},
      {"history_workdirs", 39, Verdict::kPass, ""},
      {"provider_list", 40, Verdict::kPass, ""},
      {"settings_get", 41, Verdict::kPass, ""},
      {"settings_update", 42, Verdict::kPass, ""},
      {"skill_files_list", 43, Verdict::kPass, ""},
      {"skill_metadata_read", 44, Verdict::kPass, ""},
      {"skill_text_read", 45, Verdict::kPass, ""},
      {"file_mention_list", 46, Verdict::kPass, ""},
      {"upload_readable_files", 47, Verdict::kRefused, ""},
      {"fs_roots", 48, Verdict::kPass, ""},
      {"fs_list_dirs", 49, Verdict::kPass, ""},
      {"ping", 50, Verdict::kRefused, ""},
      {"uploaded_image_preview", 51, Verdict::kPass, ""},
      {"memory_manage", 52, Verdict::kPass, ""},
      {"skill_manage", 53, Verdict::kPass, ""},
      {"fs_create_project_folder", 54, Verdict::kPass, ""},
      {"terminal_request", 55, Verdict::kGated,
       "web terminal is disabled in desktop Remote settings"},
      {"fs_list", 56, Verdict::kPass, ""},
      {"fs_write_text", 57, Verdict::kPass, ""},
      {"fs_create_dir", 58, Verdict::kPass, ""},
      {"fs_rename", 59, Verdict::kPass, ""},
      {"fs_delete", 60, Verdict::kPass, ""},
      {"git_request", 61, Verdict::kGated, "web git is disabled in desktop Remote settings"},
      {"fs_read_editable_text", 62, Verdict::kPass, ""},
      {"fs_read_workspace_image", 63, Verdict::kPass, ""},
      {"sftp_request", 64, Verdict::kGated, "web SSH SFTP is disabled in desktop Remote settings"},
      {"provider_models", 65, Verdict::kPass, ""},
      {"settings_reset_ssh_known_host", 72, Verdict::kPass, ""},
      {"chat_queue", 73, Verdict::kPass, ""},
      {"chat_ingress_ack", 75, Verdict::kRefused, ""},
      {"tunnel_state", 80, Verdict::kRefused, ""},
      {"tunnel_mutation", 81, Verdict::kGated,
       "web tunnels are disabled in desktop Remote settings"},
      {"tunnel_frame", 82, Verdict::kRefused, ""},
      {"workspace_watch", 90, Verdict::kRefused, ""},
      {"managed_process_request", 91, Verdict::kChecked, "process_id is required"},
      {"history_branch", 92, Verdict::kPass, ""},
      {"provider_usage", 93, Verdict::kPass, ""},
      {"chat_file_open", 94, Verdict::kChecked, "conversation is unavailable"},
      {"history_set_cwd", 95, Verdict::kPass, ""},
      {"workspace_root_grants", 96, Verdict::kChecked,
       "workspace root grants project_id is invalid"},
      {"import_directory", 97, Verdict::kRefused, ""},
      {"checkpoint", 98, Verdict::kChecked, "checkpoint conversation_id is invalid"},
      {"trajectory_fetch", 99, Verdict::kPass, ""},
      {"installed_apps_list", 100, Verdict::kPass, ""},
      {"clarify_turn", 101, Verdict::kPass, ""},
      {"cua_driver", 102, Verdict::kChecked, "unsupported cua_driver action"},
  };
  return rows;
}

// An envelope whose payload is the row's member, set to its empty request.
inline gw::GatewayEnvelope EmptyAgentRequestFor(const AgentRequestRow& row) {
  gw::GatewayEnvelope env;
  const google::protobuf::FieldDescriptor* f =
      gw::GatewayEnvelope::descriptor()->FindFieldByName(row.member);
  if (f != nullptr) env.GetReflection()->MutableMessage(&env, f);
  return env;
}

// An envelope whose payload is the row's member, filled so that it passes
// the guard when every Remote switch is on. A git request uses "push" so
// that it needs its switch.
inline gw::GatewayEnvelope AgentRequestFor(const AgentRequestRow& row) {
  gw::GatewayEnvelope env = EmptyAgentRequestFor(row);
  switch (env.payload_case()) {
    case gw::GatewayEnvelope::kGitRequest:
      env.mutable_git_request()->set_action("push");
      break;
    case gw::GatewayEnvelope::kTerminalRequest:
      env.mutable_terminal_request()->set_action("create");
      break;
    case gw::GatewayEnvelope::kManagedProcessRequest:
      env.mutable_managed_process_request()->set_action("stop");
      env.mutable_managed_process_request()->set_process_id("proc-1");
      break;
    case gw::GatewayEnvelope::kChatFileOpen: {
      gw::ChatFileOpenRequest* r = env.mutable_chat_file_open();
      r->set_conversation_id("conv-1");
      r->set_workdir("/work");
      r->set_path("src/main.cpp");
      r->set_source("relative");
      r->set_line(3);
      break;
    }
    case gw::GatewayEnvelope::kWorkspaceRootGrants: {
      gw::WorkspaceRootGrantsRequest* r = env.mutable_workspace_root_grants();
      r->set_action("list");
      r->set_project_id("project-1");
      r->set_project_path("/work/project");
      break;
    }
    case gw::GatewayEnvelope::kCheckpoint:
      env.mutable_checkpoint()->set_action("list");
      env.mutable_checkpoint()->set_conversation_id("conv-1");
      break;
    case gw::GatewayEnvelope::kCuaDriver:
      env.mutable_cua_driver()->set_action("probe");
      break;
    case gw::GatewayEnvelope::kHistoryList:
      env.mutable_history_list()->set_page(2);
      env.mutable_history_list()->set_page_size(50);
      break;
    default:
      break;
  }
  return env;
}

// Settings JSON with the four Remote switches set to `on`.
inline std::string RemoteSettingsJSON(bool on) {
  const std::string v = on ? "true" : "false";
  return R"({"theme":"dark","remote":{"enableWebGit":)" + v + R"(,"enableWebTerminal":)" + v +
         R"(,"enableWebSshTerminal":)" + v + R"(,"enableWebTunnels":)" + v + "}}";
}

}  // namespace bellwick::pbws::testing
