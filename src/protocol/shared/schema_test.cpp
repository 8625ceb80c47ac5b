// Checks the generated descriptors of the two schema files against the wire
// contract: message and enum counts, envelope and frame members, reserved
// numbers and names, explicit presence, the one deprecated field.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "proto/v2/gateway.pb.h"
#include "proto/v2/gateway_ws.pb.h"

namespace bellwick::shared {
namespace {

namespace pb = google::protobuf;
namespace gw = ::bellwick::gateway::v2;

// Reaches the file through one of its messages. The descriptors belong to protobuf's generated
// pool, so callers borrow these pointers and must not delete them.
const pb::FileDescriptor* GatewayFile() { return gw::GatewayEnvelope::descriptor()->file(); }
const pb::FileDescriptor* WsFile() { return gw::WebClientFrame::descriptor()->file(); }

std::vector<const pb::FileDescriptor*> BothFiles() { return {GatewayFile(), WsFile()}; }

// Calls f for each top-level message of both files and does not descend into nested ones. That
// covers the whole schema only because FilesPackagesAndCounts requires every message to have no
// nested types. A return inside f skips just the current message.
template <class F>
void ForEachMessage(F&& f) {
  for (const pb::FileDescriptor* file : BothFiles()) {
    for (int i = 0; i < file->message_type_count(); ++i) f(file->message_type(i));
  }
}

// Adds the enums declared at file level to those declared directly inside top-level messages.
int EnumCount(const pb::FileDescriptor* file) {
  int n = file->enum_type_count();
  for (int i = 0; i < file->message_type_count(); ++i)
    n += file->message_type(i)->enum_type_count();
  return n;
}

// The totals are exact on purpose: adding or removing a message or enum fails here until the
// number is changed with it.
TEST(SchemaTest, FilesPackagesAndCounts) {
  const pb::FileDescriptor* gateway = GatewayFile();
  const pb::FileDescriptor* ws = WsFile();
  EXPECT_EQ(gateway->name(), "proto/v2/gateway.proto");
  EXPECT_EQ(ws->name(), "proto/v2/gateway_ws.proto");
  for (const pb::FileDescriptor* file : BothFiles()) {
    EXPECT_EQ(file->package(), "bellwick.gateway.v2") << file->name();
    // Proto3 is what gives the schema open enums and fields without presence unless marked
    // optional; other tests here build on both.
    EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3) << file->name();
    EXPECT_EQ(file->service_count(), 0) << file->name();
    EXPECT_EQ(file->extension_count(), 0) << file->name();
  }
  // Fatal, unlike the checks around it, because dependency(0) below may only be read when there is
  // one.
  ASSERT_EQ(gateway->dependency_count(), 0);
  ASSERT_EQ(ws->dependency_count(), 1);
  // Comparing pointers is enough, since a pool holds one descriptor for each file.
  EXPECT_EQ(ws->dependency(0), gateway);

  EXPECT_EQ(gateway->message_type_count(), 177);
  EXPECT_EQ(EnumCount(gateway), 5);
  EXPECT_EQ(ws->message_type_count(), 31);
  EXPECT_EQ(EnumCount(ws), 1);

  // Every message is top-level; the only nested types are two enums.
  std::set<std::string> nested_enums;
  ForEachMessage([&](const pb::Descriptor* m) {
    // Also rules out map fields, because protobuf generates a nested entry message for each map.
    EXPECT_EQ(m->nested_type_count(), 0) << m->full_name();
    EXPECT_EQ(m->extension_count(), 0) << m->full_name();
    for (int i = 0; i < m->enum_type_count(); ++i)
      nested_enums.insert(m->enum_type(i)->full_name());
  });
  EXPECT_EQ(nested_enums, (std::set<std::string>{"bellwick.gateway.v2.ChatEvent.ChatEventType",
                                                 "bellwick.gateway.v2.ChatIngressAck.Action"}));
}

// The six rows match the five enums of the gateway file and the one of the other file counted
// above, so a new enum needs a row here as well as a new count.
TEST(SchemaTest, EnumValues) {
  struct Case {
    const pb::EnumDescriptor* e;
    int count;
    // The name of value 0, which proto3 requires to be the first value and which a reader sees
    // when the field was not sent. For ChatEventType that is "TOKEN", not an unspecified value.
    const char* zero;
    const char* last;
  };
  const Case cases[] = {
      {gw::ClientRole_descriptor(), 3, "CLIENT_ROLE_UNSPECIFIED", "CLIENT_ROLE_AGENT"},
      {gw::ChatEvent::ChatEventType_descriptor(), 10, "TOKEN", "TRAJECTORY"},
      {gw::ChatIngressAck::Action_descriptor(), 5, "ACTION_UNSPECIFIED", "REJECTED"},
      {gw::ImportDirectoryOperation_descriptor(), 5, "IMPORT_DIRECTORY_OPERATION_UNSPECIFIED",
       "IMPORT_DIRECTORY_OPERATION_ABORT"},
      {gw::TunnelFrameKind_descriptor(), 16, "TUNNEL_FRAME_KIND_UNSPECIFIED",
       "TUNNEL_FRAME_KIND_PONG"},
      {gw::TunnelWsMessageType_descriptor(), 3, "TUNNEL_WS_MESSAGE_TYPE_UNSPECIFIED",
       "TUNNEL_WS_MESSAGE_TYPE_BINARY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.e->full_name());
    // Stops the whole test on a wrong count, because value(c.count - 1) below would otherwise be
    // read out of range.
    ASSERT_EQ(c.e->value_count(), c.count);
    // Numbered 0..count-1 in declaration order, so open enums keep any other number.
    for (int i = 0; i < c.e->value_count(); ++i) EXPECT_EQ(c.e->value(i)->number(), i);
    EXPECT_EQ(c.e->value(0)->name(), c.zero);
    // With numbers running from 0, this fixes the last number too: 16 values put
    // TUNNEL_FRAME_KIND_PONG at 15.
    EXPECT_EQ(c.e->value(c.count - 1)->name(), c.last);
  }
}

// Lists field numbers in the order of declaration, members of oneofs included, so comparing the
// result checks the order as well as the numbers.
std::vector<int> DeclaredNumbers(const pb::Descriptor* m) {
  std::vector<int> out;
  for (int i = 0; i < m->field_count(); ++i) out.push_back(m->field(i)->number());
  return out;
}

// First finds which messages have a real oneof, then checks the size and surroundings of each one
// found. A message that gains a oneof must be added to both lists.
TEST(SchemaTest, PayloadOneofsAndMemberCounts) {
  std::set<std::string> with_payload;
  ForEachMessage([&](const pb::Descriptor* m) {
    for (int i = 0; i < m->oneof_decl_count(); ++i) {
      if (m->oneof_decl(i)->is_synthetic()) continue;  // the presence bit of an `optional` field
      EXPECT_EQ(m->oneof_decl(i)->name(), "payload") << m->full_name();
      // Reached only for real oneofs; without the skip above, each message with an optional field
      // would land in this set.
      with_payload.insert(m->name());
    }
  });
  EXPECT_EQ(with_payload,
            (std::set<std::string>{"GatewayEnvelope", "AgentEnvelope", "ChatIngressRecord",
                                   "AgentClientFrame", "AgentServerFrame", "TerminalClientFrame",
                                   "TerminalServerFrame", "WebClientFrame", "WebServerFrame"}));

  struct Case {
    const pb::Descriptor* m;
    int members;
    std::vector<std::string> plain;  // fields outside the oneof, in order
  };
  // Members plus plain fields give the total: 57 and 2 make the 59 numbers listed for
  // GatewayEnvelope in the next test, 71 and 2 the 73 of AgentEnvelope.
  const Case cases[] = {
      {gw::GatewayEnvelope::descriptor(), 57, {"request_id", "timestamp"}},
      {gw::AgentEnvelope::descriptor(), 71, {"request_id", "timestamp"}},
      {gw::WebClientFrame::descriptor(), 12, {"request_id", "agent_id"}},
      {gw::WebServerFrame::descriptor(), 23, {"request_id", "agent_id"}},
      {gw::ChatIngressRecord::descriptor(), 4, {}},
      {gw::AgentClientFrame::descriptor(), 2, {}},
      {gw::AgentServerFrame::descriptor(), 2, {}},
      {gw::TerminalClientFrame::descriptor(), 2, {}},
      {gw::TerminalServerFrame::descriptor(), 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m->name());
    const pb::OneofDescriptor* payload = c.m->FindOneofByName("payload");
    // Fatal because payload is dereferenced right after.
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->field_count(), c.members);
    std::vector<std::string> plain;
    for (int i = 0; i < c.m->field_count(); ++i) {
      const pb::FieldDescriptor* f = c.m->field(i);
      if (f->containing_oneof() == nullptr) plain.push_back(f->name());
      if (f->containing_oneof() == payload) {
        // Members must be messages, so a scalar put straight into the oneof fails.
        EXPECT_EQ(f->type(), pb::FieldDescriptor::TYPE_MESSAGE) << f->name();
      }
    }
    EXPECT_EQ(plain, c.plain);
    // Closes a gap in the loop: an optional field sits in a synthetic oneof, so it is neither
    // plain nor a payload member and shows up only as a surplus in this total.
    EXPECT_EQ(c.m->field_count(), c.members + static_cast<int>(c.plain.size()));
  }
}

TEST(SchemaTest, FrameAndEnvelopeNumbering) {
  // WebClientFrame: agent_id (13) is declared second, among the members.
  EXPECT_EQ(DeclaredNumbers(gw::WebClientFrame::descriptor()),
            (std::vector<int>{1, 13, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14}));
  // WebServerFrame: 18 and 19 unused and not reserved.
  EXPECT_EQ(DeclaredNumbers(gw::WebServerFrame::descriptor()),
            (std::vector<int>{1,  16, 2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                              13, 14, 15, 17, 20, 21, 22, 23, 24, 25, 26, 27}));
  // Holds the gap at 18 and 19 as it is: adding a reservation for them would fail here.
  EXPECT_EQ(gw::WebServerFrame::descriptor()->reserved_range_count(), 0);

  EXPECT_EQ(DeclaredNumbers(gw::GatewayEnvelope::descriptor()),
            (std::vector<int>{1,  2,  10, 20, 30, 31, 32, 33, 34, 35, 36, 37,  38,  39, 40,
                              41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52,  53,  54, 55,
                              56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 72, 73,  75,  80, 81,
                              82, 90, 91, 92, 93, 94, 95, 96, 97, 98, 99, 100, 101, 102}));
  // The agent's envelope is declared out of number order.
  EXPECT_EQ(DeclaredNumbers(gw::AgentEnvelope::descriptor()),
            (std::vector<int>{1,  2,  10, 20, 30,  31,  32,  33,  34,  35,  36,  37,  38, 39, 56,
                              40, 41, 42, 43, 44,  45,  46,  47,  48,  49,  50,  51,  52, 53, 54,
                              55, 57, 58, 59, 60,  61,  62,  63,  64,  65,  66,  73,  74, 75, 76,
                              70, 71, 72, 77, 79,  80,  81,  82,  83,  90,  91,  92,  93, 94, 95,
                              96, 97, 98, 99, 100, 101, 102, 103, 104, 105, 106, 107, 108}));

  // Request and answer of one exchange share a message type name stem but
  // not always a number.
  const pb::Descriptor* ge = gw::GatewayEnvelope::descriptor();
  const pb::Descriptor* ae = gw::AgentEnvelope::descriptor();
  // The lists above check bare numbers, so swapping the names of two fields would pass them. These
  // lookups tie a name to its number for two exchanges, 39 with 56 and 102 with 107.
  EXPECT_EQ(ge->FindFieldByName("history_workdirs")->number(), 39);
  EXPECT_EQ(ae->FindFieldByName("history_workdirs_resp")->number(), 56);
  EXPECT_EQ(ge->FindFieldByName("cua_driver")->number(), 102);
  EXPECT_EQ(ae->FindFieldByName("cua_driver_resp")->number(), 107);
}

// Collects the start of each reserved range, which is right only when the range holds one number.
// The end is exclusive, so a reserved 67 appears as start 67 and end 68. The check is non-fatal
// because GoogleTest's fatal ones need a function that returns void.
std::set<int> ReservedNumbers(const pb::Descriptor* m) {
  std::set<int> out;
  for (int i = 0; i < m->reserved_range_count(); ++i) {
    const pb::Descriptor::ReservedRange* r = m->reserved_range(i);
    EXPECT_EQ(r->end, r->start + 1) << m->full_name() << " reserves a range, not single numbers";
    out.insert(r->start);
  }
  return out;
}

std::set<std::string> ReservedNames(const pb::Descriptor* m) {
  std::set<std::string> out;
  for (int i = 0; i < m->reserved_name_count(); ++i) out.insert(m->reserved_name(i));
  return out;
}

// Reserved numbers and names keep protoc from accepting a field that reuses them, which could make
// old data decode as something else. The test wants the exact sets, so dropping a reservation
// fails just as adding one does.
TEST(SchemaTest, ReservedNumbersAndNames) {
  struct Expect {
    std::set<int> numbers;
    std::set<std::string> names;
  };
  // Keyed by the message name without its package. An empty names set means that only numbers are
  // reserved.
  const std::map<std::string, Expect> expected = {
      {"GatewayEnvelope", {{67, 68, 69, 74, 103}, {"mesh_invoke"}}},
      {"AgentEnvelope", {{67, 68, 69, 78, 109}, {"mesh_invoke_resp"}}},
      {"ChatRequest", {{6}, {"selected_system_tools"}}},
      {"TerminalSshTabsSnapshot", {{3}, {}}},
  };
  std::set<std::string> seen;
  ForEachMessage([&](const pb::Descriptor* m) {
    // A message that lost all its reservations leaves here unnoticed; the size check after the
    // loop catches it.
    if (m->reserved_range_count() == 0 && m->reserved_name_count() == 0) return;
    seen.insert(m->name());
    auto it = expected.find(m->name());
    // Fatal so that the end iterator is never dereferenced. It leaves only this lambda, and the
    // remaining messages are still checked.
    ASSERT_NE(it, expected.end()) << m->full_name() << " reserves something unexpected";
    EXPECT_EQ(ReservedNumbers(m), it->second.numbers) << m->full_name();
    EXPECT_EQ(ReservedNames(m), it->second.names) << m->full_name();
  });
  // Names outside the table have already failed above, so equal sizes mean that each expected
  // message was met.
  EXPECT_EQ(seen.size(), expected.size());
}

// Gathers the marked fields of both files into sets and compares them whole, so a marker that is
// added, moved or lost shows up by name.
TEST(SchemaTest, ExplicitPresenceDeprecationAndJsonNames) {
  std::set<std::string> optional_fields;
  std::set<std::string> deprecated_fields;
  ForEachMessage([&](const pb::Descriptor* m) {
    for (int i = 0; i < m->field_count(); ++i) {
      const pb::FieldDescriptor* f = m->field(i);
      // The message name is part of the key because field names repeat, such as "show_hidden" in
      // two requests. The optional keyword lets a reader tell an exit_code of 0 from one that was
      // never set.
      if (f->has_optional_keyword()) optional_fields.insert(m->name() + "." + f->name());
      if (f->options().deprecated()) deprecated_fields.insert(m->name() + "." + f->name());
      // No field overrides its JSON name, and repeated fields hold no scalars
      // that could be packed.
      EXPECT_FALSE(f->has_json_name()) << f->full_name();
      if (f->is_repeated()) {
        // Repeated numbers, bools and enums would all fail here, as proto3 packs them by default.
        EXPECT_TRUE(f->type() == pb::FieldDescriptor::TYPE_STRING ||
                    f->type() == pb::FieldDescriptor::TYPE_BYTES ||
                    f->type() == pb::FieldDescriptor::TYPE_MESSAGE)
            << f->full_name();
      }
      EXPECT_FALSE(f->has_default_value()) << f->full_name();
    }
  });
  EXPECT_EQ(optional_fields,
            (std::set<std::string>{
                "TunnelMutation.ttl_seconds", "ManagedProcessRecord.finished_at",
                "ManagedProcessRecord.exit_code", "WorkspaceRootGrantDraft.id",
                "TrajectoryFetchRequest.before_segment_index",
                "HistoryShareSetRequest.redact_tool_content", "ProviderModelsRequest.is_full_url",
                "FileMentionListRequest.show_hidden", "FsListRequest.show_hidden",
                "ChatFileOpenRequest.line", "ChatFileOpenRequest.end_line",
                "ChatFileOpenRequest.column", "ChatFileOpenResponse.line",
                "ChatFileOpenResponse.end_line", "ChatFileOpenResponse.column"}));
  // Fails both when another field is deprecated and when this one is removed or loses its mark.
  EXPECT_EQ(deprecated_fields, (std::set<std::string>{"ImportDirectoryRequest.files"}));
}

}  // namespace
}  // namespace bellwick::shared
