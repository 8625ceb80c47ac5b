// Normalisation, validation, wire conversions, seeds and the command envelope.
#include <chrono>

#include "chatcmd/chatcmd.h"
#include "rt/text.h"
#include "rt/unix_time.h"

namespace bellwick::chatcmd {
namespace {}  // namespace

// Moves a chat request between its protobuf form, the ChatRequestBody struct and JSON seeds. A
// request is read by RequestBodyFromProto, cleaned in place by NormalizeRequestBody, then written
// out by buildCommandEnvelope for the agent and by BuildAcceptedCommandPayloads as the command's
// first events. An edit also carries a MessageRef, which has its own reading and checking steps.
// The writers do not check what they are given, so normalisation and validation have to come
// first. Nothing is kept between calls.
void to_json(nlohmann::json& j, const MessageRef& ref) {
  j = nlohmann::json::object();
  j["segment_index"] = ref.SegmentIndex;
  j["message_index"] = ref.MessageIndex;
  j["segment_id"] = ref.SegmentID;
  j["message_id"] = ref.MessageID;
  j["role"] = ref.Role;
  j["content_hash"] = ref.ContentHash;
}

// ---- Normalisation --------------------------------------------------------------

std::string normalizeQueuePolicy(std::string_view policy) {
  // The match is exact after trimming: " append " is kept as "append", while "Append", an unknown
  // word or an empty string becomes "auto".
  std::string p = rt::Trimmed(policy);
  if (p == "append" || p == "interrupt") return p;
  return "auto";
}

// Works on the caller's body, so an error return leaves it already changed. A bad model is
// reported first, then a missing client request id, then a missing message.
rt::Error NormalizeRequestBody(ChatRequestBody& body) {
  body.Message = rt::Trimmed(body.Message);
  body.ConversationID = rt::Trimmed(body.ConversationID);
  body.ClientRequestID = rt::Trimmed(body.ClientRequestID);
  body.ExecutionMode = rt::Trimmed(body.ExecutionMode);
  // An unknown or empty mode falls back to "text" instead of being refused.
  if (body.ExecutionMode != "tools" && body.ExecutionMode != "agent-dev")
    body.ExecutionMode = "text";
  body.Workdir = rt::Trimmed(body.Workdir);
  body.CommandSafetyMode = chatreq::NormalizeCommandSafetyMode(body.CommandSafetyMode);
  body.QueuePolicy = normalizeQueuePolicy(body.QueuePolicy);
  body.UploadedFiles = chatreq::NormalizeChatUploadedFiles(body.UploadedFiles);
  // Gets the conversation id after it was trimmed above, so this call has to stay below that step.
  body.ReferencedConversations = chatreq::NormalizeChatConversationReferences(
      body.ReferencedConversations, body.ConversationID);
  body.RuntimeControls = chatreq::NormalizeChatRuntimeControls(body.RuntimeControls);
  // The only normaliser here that can refuse its input; on error the body keeps the model it came
  // with.
  auto model = chatreq::NormalizeChatSelectedModel(body.SelectedModel);
  if (!model) return model.error();
  body.SelectedModel = std::move(*model);
  if (body.ClientRequestID.empty()) return ErrClientRequestIDRequired;
  // Tested after trimming and file normalisation: a message of spaces counts as empty, yet passes
  // if at least one file remains.
  if (body.Message.empty() && body.UploadedFiles.empty()) return ErrMessageRequired;
  return {};
}

// An absent ref is valid and means a plain submission. A present one is trimmed in place, so later
// users see the cleaned fields.
rt::Error ValidateMessageRef(std::optional<MessageRef>& ref) {
  if (!ref) return {};
  // Zero is allowed, as it names the first entry. This check comes before trimming, so a ref
  // refused here is left unchanged.
  if (ref->SegmentIndex < 0 || ref->MessageIndex < 0) return ErrMessageRefIndexes;
  ref->SegmentID = rt::Trimmed(ref->SegmentID);
  ref->MessageID = rt::Trimmed(ref->MessageID);
  ref->Role = rt::Trimmed(ref->Role);
  ref->ContentHash = rt::Trimmed(ref->ContentHash);
  if (ref->SegmentID.empty() || ref->MessageID.empty() || ref->Role.empty() ||
      ref->ContentHash.empty()) {
    return ErrMessageRefFields;
  }
  // Only user messages can be edited and resent. " user " passes because it was trimmed, "User"
  // does not.
  if (ref->Role != "user") return ErrMessageRefRole;
  return {};
}

// ---- From the wire ----------------------------------------------------------------

ChatRequestBody RequestBodyFromProto(const v2::ChatRequest* request) {
  ChatRequestBody body;
  // A null request gives a default body rather than an error, leaving the decision to
  // NormalizeRequestBody.
  if (request == nullptr) return body;
  body.ConversationID = request->conversation_id();
  body.ClientRequestID = request->client_request_id();
  body.Message = request->message();
  body.ExecutionMode = request->execution_mode();
  body.Workdir = request->workdir();
  body.CommandSafetyMode = request->command_safety_mode();
  body.QueuePolicy = request->queue_policy();
  for (const auto& r : request->referenced_conversations()) {
    body.ReferencedConversations.push_back(chatreq::ChatConversationReferenceBody{
        .ID = r.id(), .Title = r.title(), .Cwd = r.cwd(), .UpdatedAt = r.updated_at()});
  }
  // Presence is carried over: a missing message leaves the optional empty, which stays distinct
  // from a message whose fields are all blank.
  if (request->has_selected_model()) {
    const auto& m = request->selected_model();
    body.SelectedModel = chatreq::ChatSelectedModelBody{.CustomProviderID = m.custom_provider_id(),
                                                        .Model = m.model(),
                                                        .ProviderType = m.provider_type()};
  }
  if (request->has_runtime_controls()) {
    const auto& c = request->runtime_controls();
    body.RuntimeControls =
        chatreq::ChatRuntimeControlsBody{.ThinkingEnabled = c.thinking_enabled(),
                                         .NativeWebSearchEnabled = c.native_web_search_enabled(),
                                         .Reasoning = c.reasoning(),
                                         .PlanModeEnabled = c.plan_mode_enabled()};
  }
  for (const auto& f : request->uploaded_files()) {
    body.UploadedFiles.push_back(chatreq::ChatUploadedFileBody{.RelativePath = f.relative_path(),
                                                               .AbsolutePath = f.absolute_path(),
                                                               .FileName = f.file_name(),
                                                               .Kind = f.kind(),
                                                               .SizeBytes = f.size_bytes()});
  }
  return body;
}

std::optional<MessageRef> MessageRefFromProto(const v2::ChatMessageRef* ref) {
  // No ref on the wire becomes nullopt, which the later steps take as a plain submission rather
  // than an edit.
  if (ref == nullptr) return std::nullopt;
  return MessageRef{.SegmentIndex = ref->segment_index(),
                    .MessageIndex = ref->message_index(),
                    .SegmentID = ref->segment_id(),
                    .MessageID = ref->message_id(),
                    .Role = ref->role(),
                    .ContentHash = ref->content_hash()};
}

// ---- To the wire ----------------------------------------------------------------------

v2::ChatRequest buildProtoRequest(const ChatRequestBody& body) {
  v2::ChatRequest out;
  out.set_conversation_id(body.ConversationID);
  out.set_client_request_id(body.ClientRequestID);
  out.set_message(body.Message);
  out.set_execution_mode(body.ExecutionMode);
  out.set_workdir(body.Workdir);
  out.set_command_safety_mode(body.CommandSafetyMode);
  out.set_queue_policy(body.QueuePolicy);
  // Calling mutable_selected_model creates the submessage, so it is reached only when a model was
  // chosen; otherwise has_selected_model would turn true at the receiver.
  if (body.SelectedModel) {
    auto* m = out.mutable_selected_model();
    m->set_custom_provider_id(body.SelectedModel->CustomProviderID);
    m->set_model(body.SelectedModel->Model);
    m->set_provider_type(body.SelectedModel->ProviderType);
  }
  // The converter yields an empty optional when there is nothing to send, and the field then stays
  // unset.
  if (auto controls = chatreq::ToProtoChatRuntimeControls(body.RuntimeControls)) {
    *out.mutable_runtime_controls() = std::move(*controls);
  }
  for (const auto& f : body.UploadedFiles) {
    auto* w = out.add_uploaded_files();
    w->set_relative_path(f.RelativePath);
    w->set_absolute_path(f.AbsolutePath);
    w->set_file_name(f.FileName);
    w->set_kind(f.Kind);
    w->set_size_bytes(f.SizeBytes);
  }
  for (const auto& r : body.ReferencedConversations) {
    auto* w = out.add_referenced_conversations();
    w->set_id(r.ID);
    w->set_title(r.Title);
    w->set_cwd(r.Cwd);
    w->set_updated_at(r.UpdatedAt);
  }
  return out;
}

std::optional<v2::ChatMessageRef> BuildProtoMessageRef(const std::optional<MessageRef>& ref) {
  if (!ref) return std::nullopt;
  v2::ChatMessageRef out;
  out.set_segment_index(static_cast<int32_t>(ref->SegmentIndex));
  out.set_message_index(static_cast<int32_t>(ref->MessageIndex));
  // Trimmed again so that a ref which skipped ValidateMessageRef still goes out without stray
  // spaces; its content is not checked here.
  out.set_segment_id(rt::Trimmed(ref->SegmentID));
  out.set_message_id(rt::Trimmed(ref->MessageID));
  out.set_role(rt::Trimmed(ref->Role));
  out.set_content_hash(rt::Trimmed(ref->ContentHash));
  return out;
}

v2::GatewayEnvelope buildCommandEnvelope(std::string_view runID, std::string_view commandType,
                                         const std::optional<MessageRef>& ref,
                                         const ChatRequestBody& body) {
  v2::GatewayEnvelope env;
  // The run id doubles as the envelope's request id, which ties the sent command to its run.
  env.set_request_id(rt::Trimmed(runID));
  env.set_timestamp(rt::UnixNow());
  auto* cmd = env.mutable_chat_command();
  cmd->set_type(rt::Trimmed(commandType));
  *cmd->mutable_request() = buildProtoRequest(body);
  // Left unset for a plain submission, so the field's presence matches the edit command type the
  // dispatcher chooses from the same ref.
  if (auto wire = BuildProtoMessageRef(ref)) *cmd->mutable_base_message_ref() = std::move(*wire);
  return env;
}

// ---- Seeds ---------------------------------------------------------------------------

std::vector<nlohmann::json> BuildAcceptedCommandPayloads(const std::optional<MessageRef>& ref,
                                                         const ChatRequestBody& body) {
  // A plain submission yields one seed, the user message. An edit yields two, with the rebase seed
  // first so that it precedes the message replacing the old one.
  std::vector<nlohmann::json> seeds;
  if (ref) {
    seeds.push_back(nlohmann::json{
        {"type", kSeedRebased}, {"base_message_ref", *ref}, {"reason", kReasonEditResend}});
  }
  nlohmann::json user = nlohmann::json::object();
  user["type"] = kSeedUserMessage;
  user["message"] = body.Message;
  user["uploaded_files"] = body.UploadedFiles;  // an empty array when there are none
  user["referenced_conversations"] = body.ReferencedConversations;
  user["execution_mode"] = body.ExecutionMode;
  user["workdir"] = body.Workdir;
  user["command_safety_mode"] = body.CommandSafetyMode;
  // An explicit null keeps the key in the payload when there are no controls. Both branches are
  // wrapped in json because the conditional operator needs a common type.
  user["runtime_controls"] =
      body.RuntimeControls ? nlohmann::json(*body.RuntimeControls) : nlohmann::json(nullptr);
  user["selected_model"] =
      body.SelectedModel ? nlohmann::json(*body.SelectedModel) : nlohmann::json(nullptr);
  // An edit repeats the ref and reason in the user message, so that seed can be understood without
  // the rebase seed before it.
  if (ref) {
    user["base_message_ref"] = *ref;
    user["reason"] = kReasonEditResend;
  }
  seeds.push_back(std::move(user));
  return seeds;
}

}  // namespace bellwick::chatcmd
