// The answer of a locally attached agent to a mesh invocation: the record
// the mesh's local invoker returns and the session manager's remote tasks
// fill. Header-only and without dependencies, below both.
//
//   invoke::LocalInvokeResult r;               // the zero record: no answer
//   r.OK = true;
//   r.Result = R"({"text":"done"})";
//   r.ConversationID = "conv-1";
#pragma once

#include <string>

namespace bellwick::invoke {

struct LocalInvokeResult {
  bool OK = false;             // the operation completed and Result holds its answer
  std::string Result;          // raw JSON text: {"text": answer} for a remote task
  std::string ErrorCode;       // empty on success; an agent refusal word otherwise
  std::string ErrorMessage;    // empty on success
  std::string ConversationID;  // the conversation the operation ran in

  friend bool operator==(const LocalInvokeResult&, const LocalInvokeResult&) = default;
};

}  // namespace bellwick::invoke
