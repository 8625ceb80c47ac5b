// The legacy chat path: agents that do not speak the reliable chat ingress
// report their runs with three unacknowledged payloads, and these operations
// turn each into conversation events and run transitions of the conversation
// stream store.
//
//   // The chat family's IngestChatEvent, IngestChatControl and
//   // IngestRuntimeSnapshot (chat.h) call these with the epoch of the
//   // agent's live session, read first:
//   const uint64_t epoch = core.SessionEpoch(agent);   // internal::RegistryView
//   session::ingestLegacyChatEvent(store, agent, epoch,
//                                  envelope.request_id(), &envelope.chat_event());
//   session::ingestLegacyChatControl(store, agent, epoch, envelope.request_id(), &control);
//   session::ingestLegacyRuntimeSnapshot(store, agent, epoch, &snapshot);
//
// Nothing is answered: a report that does not fit (missing message, blank
// ids, a conversation that cannot be resolved, a finishing report for a run
// the reliable ingress owns, a report for a finished run that cannot come
// back, a repeated or anonymous echo of a seeded user message, a lost report
// contradicted by recent activity, a snapshot older than the one kept) is
// dropped without a trace.
//
// Chat events reach the stream in the browser's shape (chatwire::EventPayload:
// the agent's data keys, large tool results cut). The run of a chat event is
// the envelope's request id; of a control, the envelope's request id or else
// the control's own; of a snapshot, its run id.
//
// Each operation takes the store's lock for its whole run (the event is
// shaped before) and never waits; the session epoch must be read before,
// because the registry's lock never comes inside the store's.
#pragma once

#include <cstdint>
#include <string_view>

#include "proto/v2/gateway.pb.h"
#include "session/conv_store.h"

namespace bellwick::session {

// `sessionEpoch`: the epoch of the agent's live session, 0 when offline.
void ingestLegacyChatEvent(conversationStreamStore& store, std::string_view agentID,
                           uint64_t sessionEpoch, std::string_view envelopeRequestID,
                           const v2::ChatEvent* event);
void ingestLegacyChatControl(conversationStreamStore& store, std::string_view agentID,
                             uint64_t sessionEpoch, std::string_view envelopeRequestID,
                             const v2::ChatControlEvent* control);
void ingestLegacyRuntimeSnapshot(conversationStreamStore& store, std::string_view agentID,
                                 uint64_t sessionEpoch, const v2::ChatRuntimeSnapshot* snapshot);

// Offers a live-only "snapshot" event (number 0, never stored or replayed)
// carrying `snap` to every subscriber of the stream; a full queue ends that
// subscription. Returns the event. `mu` held.
ConversationEventPtr publishSnapshotLocked(conversationStreamStore& store, conversationStream& st,
                                           std::string_view runID, const RunSnapshot& snap,
                                           WallTime now);

}  // namespace bellwick::session
