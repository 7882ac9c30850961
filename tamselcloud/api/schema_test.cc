// The registered schema: file names, counts, procedures, HTTP bindings, JSON names and texts.
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "tamselcloud/api/google/api/annotations.pb.h"
#include "tamselcloud/api/schema.h"
#include "tamselcloud/api/text.h"

namespace tamselcloud::api {
namespace {

using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::MethodDescriptor;

// Compares the protobuf descriptors linked into the program with tables written by hand, so a
// schema change that alters a name, a count, a binding or a JSON spelling fails a test. The
// helpers that start here reach a schema file through one of its messages, and the Schema tests
// walk from there to services, methods, fields and options. The parameterised JSON test builds one
// message per table row, prints it, compares the text and parses it back. The Text tests do the
// same one way for EnumText and MessageText. The tests share constant tables but no changing
// state, so their order does not matter.
const FileDescriptor* PeerFile() { return peerv1::StreamResponse::descriptor()->file(); }
const FileDescriptor* DeviceFile() { return devicev1::BaseDevice::descriptor()->file(); }
const FileDescriptor* TagFile() { return tagv1::BaseTag::descriptor()->file(); }

// Counts the message types nested directly in the file's top-level messages, and expects each to
// be a map entry. For every map field protoc generates such a type, so the result equals the
// number of map fields in those messages. A hand-written nested message would fail the expectation
// and still be counted.
int NestedCount(const FileDescriptor* file) {
  int n = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const auto* m = file->message_type(i);
    for (int j = 0; j < m->nested_type_count(); ++j) {
      EXPECT_TRUE(m->nested_type(j)->options().map_entry()) << m->nested_type(j)->full_name();
      ++n;
    }
  }
  return n;
}

TEST(Schema, FilesAndCounts) {
  struct Case {
    const FileDescriptor* file;
    const char* name;
    const char* package;
    // messages covers top-level types alone: the peer file's 76 do not include its 6 map entries,
    // which nested holds.
    int messages, nested, enums, methods;
  };
  const Case cases[] = {
      {PeerFile(), "peer/service/v1/peer.proto", "peer.service.v1", 76, 6, 2, 30},
      {DeviceFile(), "device/service/v1/device.proto", "device.service.v1", 17, 0, 0, 8},
      {TagFile(), "tag/service/v1/tag.proto", "tag.service.v1", 11, 0, 0, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.file->name(), c.name);
    EXPECT_EQ(c.file->package(), c.package);
    EXPECT_EQ(c.file->syntax(), FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(c.file->message_type_count(), c.messages);
    EXPECT_EQ(NestedCount(c.file), c.nested);
    EXPECT_EQ(c.file->enum_type_count(), c.enums);
    // Fatal, because the next line takes service(0), which must exist.
    ASSERT_EQ(c.file->service_count(), 1);
    EXPECT_EQ(c.file->service(0)->method_count(), c.methods);
    EXPECT_EQ(c.file->extension_count(), 0);
  }
  EXPECT_EQ(peerv1::StreamResponse::descriptor()->full_name(), "peer.service.v1.StreamResponse");
  // A lookup by name in the generated pool must give the very descriptor that the C++ class uses,
  // which shows that the schema is registered under this full name.
  EXPECT_EQ(google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
                "peer.service.v1.StreamResponse"),
            peerv1::StreamResponse::descriptor());
}

// Builds the name gRPC uses on the wire. The service's full name already contains the package, so
// Stream gives "/peer.service.v1.Peer/Stream".
std::string Path(const MethodDescriptor* m) {
  return "/" + m->service()->full_name() + "/" + m->name();
}

TEST(Schema, PeerProceduresInDeclarationOrder) {
  struct Row {
    const char* name;
    const char* request;
    const char* reply;
  };
  // Row i is compared with method i, so the order here must be that of the schema, and a procedure
  // inserted in the middle shifts every row after it. UnbindDevice is the one row whose messages
  // come from the device package.
  const Row rows[] = {
      {"Stream", "peer.service.v1.StreamRequest", "peer.service.v1.StreamResponse"},
      {"JoinNetwork", "peer.service.v1.JoinNetworkRequest", "peer.service.v1.JoinNetworkResponse"},
      {"GetNetworks", "peer.service.v1.GetNetworksRequest", "peer.service.v1.GetNetworksResponse"},
      {"UpdateMemberP2PID", "peer.service.v1.UpdateMemberP2PIDRequest",
       "peer.service.v1.UpdateMemberP2PIDResponse"},
      {"UpdateName", "peer.service.v1.UpdateNameRequest", "peer.service.v1.UpdateNameResponse"},
      {"UpdateVersion", "peer.service.v1.UpdateVersionRequest",
       "peer.service.v1.UpdateVersionResponse"},
      {"UpdateStatus", "peer.service.v1.UpdateStatusRequest",
       "peer.service.v1.UpdateStatusResponse"},
      {"UpdateMemberEndpoint", "peer.service.v1.UpdateMemberEndpointRequest",
       "peer.service.v1.UpdateMemberEndpointResponse"},
      {"UpdateMemberIP", "peer.service.v1.UpdateMemberIPRequest",
       "peer.service.v1.UpdateMemberIPResponse"},
      {"GetNetworkMap", "peer.service.v1.GetNetworkMapRequest",
       "peer.service.v1.GetNetworkMapResponse"},
      {"BindDevice", "peer.service.v1.BindDeviceRequest", "peer.service.v1.BindDeviceResponse"},
      {"GetQuickAccessList", "peer.service.v1.GetQuickAccessListRequest",
       "peer.service.v1.GetQuickAccessListResponse"},
      {"Login", "peer.service.v1.LoginRequest", "peer.service.v1.LoginResponse"},
      {"Logout", "peer.service.v1.LogoutRequest", "peer.service.v1.LogoutResponse"},
      {"UnbindDevice", "device.service.v1.UnbindDeviceRequest",
       "device.service.v1.UnbindDeviceResponse"},
      {"GetLoginRecord", "peer.service.v1.GetLoginRecordRequest",
       "peer.service.v1.GetLoginRecordResponse"},
      {"Get", "peer.service.v1.GetRequest", "peer.service.v1.GetResponse"},
      {"JoinNodeNetwork", "peer.service.v1.JoinNodeNetworkRequest",
       "peer.service.v1.JoinNodeNetworkResponse"},
      {"UpdateNodeMemberP2PID", "peer.service.v1.UpdateNodeMemberP2PIDRequest",
       "peer.service.v1.UpdateNodeMemberP2PIDResponse"},
      {"GetNodeNetworks", "peer.service.v1.GetNodeNetworksRequest",
       "peer.service.v1.GetNodeNetworksResponse"},
      {"GetNetworkByIdentifier", "peer.service.v1.GetNetworkByIdentifierRequest",
       "peer.service.v1.GetNetworkByIdentifierResponse"},
      {"GetNetworkByUUID", "peer.service.v1.GetNetworkByUUIDRequest",
       "peer.service.v1.GetNetworkByUUIDResponse"},
      {"GetOnlineRoutesMember", "peer.service.v1.GetOnlineRoutesMemberRequest",
       "peer.service.v1.GetOnlineRoutesMemberResponse"},
      {"UpdateNodeName", "peer.service.v1.UpdateNodeNameRequest",
       "peer.service.v1.UpdateNodeNameResponse"},
      {"UpdateNodeVersion", "peer.service.v1.UpdateNodeVersionRequest",
       "peer.service.v1.UpdateNodeVersionResponse"},
      {"UpdateNodeStatus", "peer.service.v1.UpdateNodeStatusRequest",
       "peer.service.v1.UpdateNodeStatusResponse"},
      {"Heartbeat", "peer.service.v1.HeartbeatRequest", "peer.service.v1.HeartbeatResponse"},
      {"UpdateNodeMemberEndpoint", "peer.service.v1.UpdateNodeMemberEndpointRequest",
       "peer.service.v1.UpdateNodeMemberEndpointResponse"},
      {"UpdateRemark", "peer.service.v1.UpdateRemarkRequest",
       "peer.service.v1.UpdateRemarkResponse"},
      {"UpdateNodeLoginInfo", "peer.service.v1.UpdateNodeLoginInfoRequest",
       "peer.service.v1.UpdateNodeLoginInfoResponse"},
  };
  const auto* service = PeerFile()->service(0);
  EXPECT_EQ(service->full_name(), "peer.service.v1.Peer");
  // Fatal, since the loop runs to method_count() and indexes rows with it; one more method than
  // rows would read past the table.
  ASSERT_EQ(service->method_count(), static_cast<int>(std::size(rows)));
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(m->name(), rows[i].name);
    EXPECT_EQ(m->input_type()->full_name(), rows[i].request);
    EXPECT_EQ(m->output_type()->full_name(), rows[i].reply);
    // Stream, the first method, streams both ways. The other 29 are unary, so both flags must be
    // false for them.
    const bool stream = i == 0;
    EXPECT_EQ(m->client_streaming(), stream);
    EXPECT_EQ(m->server_streaming(), stream);
  }
  EXPECT_EQ(Path(service->method(0)), "/peer.service.v1.Peer/Stream");
  EXPECT_EQ(Path(service->FindMethodByName("JoinNetwork")), "/peer.service.v1.Peer/JoinNetwork");
}

TEST(Schema, DeviceAndTagProcedures) {
  // The lists hold 8 and 5 names in declaration order, matching the counts in FilesAndCounts. A
  // procedure added to either schema needs an entry here too, because the loops below run to
  // method_count().
  const char* device[] = {"Create", "Update",           "Delete",       "Get",
                          "List",   "GenerateBindCode", "UnbindDevice", "SelectNetwork"};
  const char* tag[] = {"Create", "Delete", "List", "BindMember", "UnBindMember"};
  const auto* ds = DeviceFile()->service(0);
  const auto* ts = TagFile()->service(0);
  EXPECT_EQ(ds->full_name(), "device.service.v1.Device");
  EXPECT_EQ(ts->full_name(), "tag.service.v1.Tag");
  for (int i = 0; i < ds->method_count(); ++i) EXPECT_EQ(ds->method(i)->name(), device[i]);
  for (int i = 0; i < ts->method_count(); ++i) EXPECT_EQ(ts->method(i)->name(), tag[i]);
  // Index 4 is UnBindMember, with a capital B in both the method and its request, unlike
  // UnbindDevice in the device service.
  EXPECT_EQ(ts->method(4)->input_type()->full_name(), "tag.service.v1.UnBindMemberRequest");
}

TEST(Schema, HttpBindingsReadBack) {
  struct Case {
    const google::protobuf::ServiceDescriptor* service;
    const char* method;
    const char* verb;  // "" for none
    const char* path;
    const char* body;
  };
  // Paths are compared exactly, including the capital M in get_online_route_Members and the braces
  // around path variables. The two rows with an empty verb stand for procedures without an HTTP
  // binding.
  const Case cases[] = {
      {PeerFile()->service(0), "GetOnlineRoutesMember", "post",
       "/api/v1/tamsel/peer/get_online_route_Members", "*"},
      {PeerFile()->service(0), "UpdateMemberIP", "put",
       "/api/v1/tamsel/network/{network_id}/peer/{peer_id}/ip", "*"},
      {PeerFile()->service(0), "GetQuickAccessList", "get", "/api/v1/tamsel/peer/quick-access", ""},
      {PeerFile()->service(0), "UpdateRemark", "put", "/api/v1/tamsel/peer/{peer_id}", "*"},
      {PeerFile()->service(0), "JoinNetwork", "", "", ""},
      {PeerFile()->service(0), "UnbindDevice", "", "", ""},
      {DeviceFile()->service(0), "Update", "patch", "/api/v1/tamsel/device", "*"},
      {DeviceFile()->service(0), "Delete", "delete", "/api/v1/tamsel/device/{node_id}", ""},
      {TagFile()->service(0), "Delete", "delete", "/api/v1/tamsel/tag", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const auto& options = c.service->FindMethodByName(c.method)->options();
    if (*c.verb == '\0') {
      // A binding is an extension on the method's options. For a row without a verb its absence is
      // the whole check, so the loop moves on.
      EXPECT_FALSE(options.HasExtension(google::api::http));
      continue;
    }
    ASSERT_TRUE(options.HasExtension(google::api::http));
    const auto& rule = options.GetExtension(google::api::http);
    // The verb in the table is also the name of a field of the HTTP rule, such as "post", so
    // reflection can pick the field to read and one loop serves all verbs.
    const auto* pattern = rule.GetDescriptor()->FindFieldByName(c.verb);
    ASSERT_NE(pattern, nullptr);
    // The verbs share a oneof, so at most one is set. Reading an unset one would give just an
    // empty string; this check tells a wrong verb from a wrong path.
    EXPECT_TRUE(rule.GetReflection()->HasField(rule, pattern));
    EXPECT_EQ(rule.GetReflection()->GetString(rule, pattern), c.path);
    // Empty when the rule names no body, as in the get and delete rows.
    EXPECT_EQ(rule.body(), c.body);
  }
}

TEST(Schema, FieldShapesAQuickReadingMisses) {
  const auto* qa = peerv1::QuickAccess::descriptor()->FindFieldByName("port");
  // The field is marked optional in a proto3 file, so an unset port can be told from port 0. For
  // such a field protoc makes a oneof of its own, named after the field with an underscore in
  // front: "_port".
  EXPECT_TRUE(qa->has_presence());
  ASSERT_NE(qa->containing_oneof(), nullptr);
  EXPECT_EQ(qa->containing_oneof()->name(), "_port");
  // Packing applies to repeated numeric fields, so this also shows that a DeleteRequest takes a
  // list of ids and not a single one.
  EXPECT_TRUE(tagv1::DeleteRequest::descriptor()->FindFieldByName("id")->is_packed());

  const auto* event = peerv1::EventType_descriptor();
  // value(1) is the second value in declaration order, not the value numbered 1; its number is -1,
  // as the next line checks.
  EXPECT_EQ(event->value(1)->name(), "EVENT_TYPE_CLOSE_CONNECT");
  EXPECT_EQ(event->value(1)->number(), -1);
  EXPECT_EQ(event->value_count(), 9);
  EXPECT_EQ(peerv1::PeerStatus_descriptor()->value_count(), 4);

  // Spellings kept from the service.
  const auto* push = peerv1::StreamResponse::descriptor();
  // The lookup is case-sensitive, so these pin the exact capitals. The C++ accessors hide them:
  // the same fields are set with set_networkuid and set_eventtype.
  EXPECT_NE(push->FindFieldByName("NetWorkUID"), nullptr);
  EXPECT_NE(push->FindFieldByName("EventType"), nullptr);
  // These three lines pin gaps in the numbering: StreamResponse has no field 6, GetResponse no
  // field 5 and UpdateRequest no field 2. A new field that takes one of these numbers fails here.
  EXPECT_EQ(push->FindFieldByNumber(6), nullptr);
  EXPECT_EQ(peerv1::GetResponse::descriptor()->FindFieldByNumber(5), nullptr);
  EXPECT_EQ(devicev1::UpdateRequest::descriptor()->FindFieldByNumber(2), nullptr);
  EXPECT_NE(peerv1::RouteMember::descriptor()->FindFieldByName("routeCIDR"), nullptr);
  // The entry type's name derives from the map field's name, so renaming the field changes it.
  EXPECT_EQ(peerv1::GetNetworkMapResponse::descriptor()->nested_type(0)->name(), "MembersEntry");
}

// One row of the JSON test. make is a function and not a finished message because Message cannot
// be copied through its base class, while gtest copies parameters; each run builds its own. name
// becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct JsonCase {
  const char* name;
  std::function<std::unique_ptr<Message>()> make;
  const char* json;
};

// Test names say which case failed; the record itself is not printable.
void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }

// The expected texts mix spellings on purpose of the schema: some fields print in snake case,
// others in camel case, and a few with capitals. Each text must match to the byte, field order
// included.
const JsonCase kJson[] = {
    {"StreamResponse",
     [] {
       auto m = std::make_unique<peerv1::StreamResponse>();
       // Prints as "1" in quotes, because protobuf's JSON form writes 64-bit integers as strings.
       m->add_frpc_configs()->set_tunnel_id(1);
       m->mutable_select_network_commands()->set_network_uid("s");
       m->mutable_network_config_command()->set_err_msg("e");
       m->set_networkuid("u");
       m->add_quick_access()->set_addr_type("http");
       // The enum prints by its name, not as -1.
       m->set_eventtype(peerv1::EVENT_TYPE_CLOSE_CONNECT);
       m->mutable_restart_network_command()->set_network_uuid("c");
       return m;
     },
     R"({"frpc_configs":[{"tunnel_id":"1"}],"selectNetworkCommands":{"network_uid":"s"},)"
     R"("networkConfigCommand":{"errMsg":"e"},"NetWorkUID":"u","quick_access":[{"addr_type":"http"}],)"
     R"("EventType":"EVENT_TYPE_CLOSE_CONNECT","restart_network_command":{"network_uuid":"c"}})"},
    {"RouteMember",
     [] {
       auto m = std::make_unique<peerv1::RouteMember>();
       // One field has three spellings: set_routecidr in C++, routeCIDR in the schema and
       // route_cidr in JSON.
       m->set_routecidr("10.0.0.0/8");
       m->set_memberip("10.0.0.2");
       m->set_p2p_id("P");
       return m;
     },
     R"({"route_cidr":"10.0.0.0/8","member_ip":"10.0.0.2","p2p_id":"P"})"},
    {"UpdateNodeMemberP2PIDRequest",
     [] {
       auto m = std::make_unique<peerv1::UpdateNodeMemberP2PIDRequest>();
       m->set_peer_id(1);
       m->set_network_id(2);
       m->set_p2p_id("x");
       return m;
     },
     R"({"peer_id":"1","network_id":"2","p2p_id":"x"})"},
    {"BaseTag",
     [] {
       auto m = std::make_unique<tagv1::BaseTag>();
       m->set_id(5);
       m->set_name("x");
       // An integer in this message, quoted in JSON because it is 64 bits wide. BaseDevice below
       // has a string network_id, and its "7" looks the same in the output.
       m->set_network_id(7);
       return m;
     },
     R"({"id":"5","name":"x","networkId":"7"})"},
    {"BaseDevice",
     [] {
       auto m = std::make_unique<devicev1::BaseDevice>();
       m->set_device_type("linux");
       m->set_is_unbound(true);
       m->set_network_id("7");
       m->set_total_traffic_in(9);
       m->set_node_id("n");
       return m;
     },
     R"({"device_type":"linux","is_unbound":true,"network_id":"7","total_traffic_in":"9","node_id":"n"})"},
    {"OnlineMember",
     [] {
       auto m = std::make_unique<peerv1::OnlineMember>();
       // Camel case here, p2pId, whereas RouteMember and UpdateNodeMemberP2PIDRequest print a
       // field of the same name as p2p_id.
       m->set_p2p_id("p");
       m->set_node_id("n");
       m->set_create_at("t");
       return m;
     },
     R"({"p2pId":"p","nodeId":"n","createAt":"t"})"},
};

class JsonNameTest : public ::testing::TestWithParam<JsonCase> {};

// Checks the printed names first and then that parsing the same text restores the message. The
// second step alone would not catch a changed name, since the parser reads back whatever the
// printer wrote.
TEST_P(JsonNameTest, PrinterUsesTheServiceNames) {
  auto m = GetParam().make();
  std::string json;
  // With default options the printer leaves out fields that are not set, so the expected texts
  // list just what make fills in.
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(*m, &json).ok());
  EXPECT_EQ(json, GetParam().json);
  // New() gives an empty message of the same concrete type, which the test knows only as a
  // Message; the caller owns it.
  std::unique_ptr<Message> back(m->New());
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(json, back.get()).ok());
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*back, *m));
}

// The generator replaces the numeric suffix, so a failure reads
// Names/JsonNameTest.PrinterUsesTheServiceNames/BaseTag.
INSTANTIATE_TEST_SUITE_P(Names, JsonNameTest, ::testing::ValuesIn(kJson),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Text, EnumValuesByNameOrNumber) {
  EXPECT_EQ(EnumText(peerv1::EVENT_TYPE_CLOSE_CONNECT), "EVENT_TYPE_CLOSE_CONNECT");
  EXPECT_EQ(EnumText(peerv1::EVENT_TYPE_RESTART_NETWORK), "EVENT_TYPE_RESTART_NETWORK");
  // Proto3 enums are open: a number without a declared value is still legal to hold and may arrive
  // from a newer peer. It comes out in decimal, sign included.
  EXPECT_EQ(EnumText(static_cast<peerv1::EventType>(42)), "42");
  EXPECT_EQ(EnumText(static_cast<peerv1::EventType>(-7)), "-7");
  EXPECT_EQ(EnumText(peerv1::PEER_STATUS_OFFLINE), "PEER_STATUS_OFFLINE");
  // With no enum descriptor there are no names to look up, so the number is the text.
  EXPECT_EQ(EnumText(nullptr, 3), "3");
}

TEST(Text, MessagesOnOneLine) {
  peerv1::StreamResponse push;
  EXPECT_EQ(MessageText(push), "");
  push.set_eventtype(peerv1::EVENT_TYPE_DEVICE_COUNT);
  // Holds both quotes and a character outside ASCII: the expected text escapes the quotes but
  // keeps the character as it is, not as octal escapes.
  push.set_msg("{\"network_name\":\"家\"}");
  push.mutable_network_combination_sum_command()->set_sum_count(2);
  // The command was set last yet prints first, so the output does not follow the order of the
  // setters. Field names are the schema's, as in EventType, and the nested message stays on the
  // same line without a trailing space at the end.
  EXPECT_EQ(MessageText(push),
            "network_combination_sum_command { sum_count: 2 } EventType: EVENT_TYPE_DEVICE_COUNT "
            "msg: \"{\\\"network_name\\\":\\\"家\\\"}\"");
}

}  // namespace
}  // namespace tamselcloud::api
