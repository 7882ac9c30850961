// The binary encoding of the cloud messages against byte strings computed by hand.
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "tamselcloud/api/schema.h"
#include "tamselcloud/api/test_bytes.h"
#include "tamselcloud/api/text.h"

namespace tamselcloud::api {
namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
using testing::Hex;
using testing::ToHex;

// Map entries come out in key order, so a hand-written vector with sorted keys is comparable.
std::string Deterministic(const Message& m) {
  std::string out;
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  m.SerializeToCodedStream(&coded);
  // Gives the unused part of the buffer back. The stream enlarges `out` ahead of the writing, so
  // without this the string returned could end in bytes that were not written.
  coded.Trim();
  return out;
}

// One message and its bytes. `make` is a function, so the message is built when its case runs and
// not while the table is set up. The name becomes part of the test's name, so it must be unique
// and hold letters, digits or underscores only.
struct Golden {
  const char* name;
  std::function<std::unique_ptr<Message>()> make;
  const char* hex;
};

// Test names say which case failed; the record itself is not printable.
void PrintTo(const Golden& c, std::ostream* os) { *os << c.name; }

std::unique_ptr<peerv1::StreamResponse> FullPush() {
  auto m = std::make_unique<peerv1::StreamResponse>();
  m->add_frpc_configs()->set_tunnel_id(1);
  m->mutable_select_network_commands()->set_network_uid("a");
  m->mutable_close_network_commands()->set_network_uid("b");
  // Both calls reach the same nested record, since mutable_ creates it once; the vector has one
  // entry of four bytes, 10 02 18 03.
  m->mutable_network_combination_sum_command()->set_online_count(2);
  m->mutable_network_combination_sum_command()->set_sum_count(3);
  m->mutable_network_config_command()->set_code(1);
  m->set_networkuid("u");
  auto* qa = m->add_quick_access();
  qa->set_id(5);
  // Setting the port to 0 is not the same as leaving it out: the field tracks presence, so 30 00
  // appears in the bytes.
  qa->set_port(0);
  m->set_eventtype(peerv1::EVENT_TYPE_NETWORK);
  m->set_msg("hi");
  m->mutable_restart_network_command()->set_network_uuid("c");
  return m;
}

std::unique_ptr<peerv1::NetWorkConfigCommand> ConfigWithMaps() {
  auto m = std::make_unique<peerv1::NetWorkConfigCommand>();
  (*m->mutable_members())["a"].set_ip("x");
  (*m->mutable_members())["b"].set_ip("y");
  // Using [] on the map inserts the entry, and the reference then fills it in place.
  auto& route = (*m->mutable_routes())["10.1.0.0/16"];
  route.set_gateway("g");
  route.set_p2p_id("p");
  (*m->mutable_other_members())["o"].set_status("frozen");
  m->add_relays("r:1");
  return m;
}

const Golden kGolden[] = {
    {"StreamRequest",
     [] {
       auto m = std::make_unique<peerv1::StreamRequest>();
       // 300 is 2 * 128 + 44, so the varint is AC 02: the low seven bits (2C) with the
       // continuation bit set, then 2. The key before it is 08, field 1 shifted left by three with
       // wire type 0.
       m->set_network_id(300);
       m->set_device_id(7);
       return m;
     },
     "08 AC 02 10 07"},
    {"CloseConnectIsTenBytes",
     [] {
       auto m = std::make_unique<peerv1::StreamResponse>();
       // The value is -1. A negative enum is extended to 64 bits before it is written, and 64 one
       // bits in groups of seven take ten bytes: nine times FF, then 01.
       m->set_eventtype(peerv1::EVENT_TYPE_CLOSE_CONNECT);
       return m;
     },
     "48 FF FF FF FF FF FF FF FF FF 01"},
    {"StreamResponseEveryField", [] { return FullPush(); },
     "0A 02 08 01  12 03 0A 01 61  1A 03 0A 01 62  22 04 10 02 18 03  2A 02 08 01  3A 01 75"
     "  42 04 08 05 30 00  48 01  52 02 68 69  5A 03 0A 01 63"},
    {"NetWorkConfigCommandMaps", [] { return ConfigWithMaps(); },
     "1A 08 0A 01 61 12 03 12 01 78  1A 08 0A 01 62 12 03 12 01 79"
     "  22 15 0A 0B 31 30 2E 31 2E 30 2E 30 2F 31 36 12 06 0A 01 67 12 01 70"
     "  2A 0D 0A 01 6F 12 08 62 06 66 72 6F 7A 65 6E  32 03 72 3A 31"},
    {"QuickAccessPortZeroPresent",
     [] {
       auto m = std::make_unique<peerv1::QuickAccess>();
       m->set_port(0);
       return m;
     },
     "30 00"},
    {"QuickAccessPortAbsent", [] { return std::make_unique<peerv1::QuickAccess>(); }, ""},
    {"UnbindDeviceRequest",
     [] {
       auto m = std::make_unique<devicev1::UnbindDeviceRequest>();
       m->set_node_id("abc");
       return m;
     },
     "0A 03 61 62 63"},
    {"DeviceUpdateSkipsNumberTwo",
     [] {
       auto m = std::make_unique<devicev1::UpdateRequest>();
       m->set_device_name("n");
       return m;
     },
     "1A 01 6E"},
    {"BaseDeviceNetworkIdIsText",
     [] {
       auto m = std::make_unique<devicev1::BaseDevice>();
       // Here the ID is text: 6A is field 13 with wire type 2, followed by the length 1 and the
       // character "7". The next case has a field of the same name as a number.
       m->set_network_id("7");
       return m;
     },
     "6A 01 37"},
    {"SelectNetworkNetworkIdIsNumber",
     [] {
       auto m = std::make_unique<devicev1::SelectNetworkRequest>();
       m->set_network_id(7);
       return m;
     },
     "10 07"},
    {"TagDeleteIsPacked",
     [] {
       auto m = std::make_unique<tagv1::DeleteRequest>();
       // A packed list has one key and one length for all its elements: 0A, then 3 bytes, 01 for 1
       // and AC 02 for 300. An empty list writes nothing, not even the key.
       m->add_id(1);
       m->add_id(300);
       return m;
     },
     "0A 03 01 AC 02"},
    {"TagDeleteEmpty", [] { return std::make_unique<tagv1::DeleteRequest>(); }, ""},
    {"BaseTagZeroNetworkUnwritten",
     [] {
       // Only the ID and the name are set. Fields left at zero take no bytes here, unlike a port
       // that was set to 0.
       auto m = std::make_unique<tagv1::BaseTag>();
       m->set_id(5);
       m->set_name("x");
       return m;
     },
     "08 05 12 01 78"},
};

class GoldenTest : public ::testing::TestWithParam<Golden> {};

// Checks both directions, since an encoder and a decoder with the same mistake would agree with
// each other but not with the hand-written bytes. Both sides go through ToHex, so spacing in the
// table does not matter and a failure prints readable bytes.
TEST_P(GoldenTest, EncodesAndDecodesTheVector) {
  const Golden& g = GetParam();
  auto want = g.make();
  EXPECT_EQ(ToHex(Deterministic(*want)), ToHex(Hex(g.hex)));

  // New() gives an empty message of the same concrete type, so the test need not know which type
  // the case uses.
  std::unique_ptr<Message> got(want->New());
  ASSERT_TRUE(got->ParseFromString(Hex(g.hex)));
  EXPECT_TRUE(MessageDifferencer::Equals(*got, *want)) << got->DebugString();
  EXPECT_EQ(ToHex(Deterministic(*got)), ToHex(Hex(g.hex)));
}

INSTANTIATE_TEST_SUITE_P(Vectors, GoldenTest, ::testing::ValuesIn(kGolden),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Encoding, DecodedPushReadsBackEveryField) {
  peerv1::StreamResponse m;
  // 52 00 is msg with length 0, which reads the same as a msg that was not sent.
  ASSERT_TRUE(m.ParseFromString(Hex("48 FF FF FF FF FF FF FF FF FF 01 52 00")));
  EXPECT_EQ(m.eventtype(), peerv1::EVENT_TYPE_CLOSE_CONNECT);
  EXPECT_EQ(m.msg(), "");

  // ParseFromString clears the message first, so nothing of the push above is left in it.
  ASSERT_TRUE(m.ParseFromString(Deterministic(*FullPush())));
  EXPECT_EQ(m.frpc_configs(0).tunnel_id(), 1);
  EXPECT_EQ(m.select_network_commands().network_uid(), "a");
  EXPECT_EQ(m.close_network_commands().network_uid(), "b");
  EXPECT_EQ(m.network_combination_sum_command().sum_count(), 3);
  EXPECT_EQ(m.network_config_command().code(), 1);
  EXPECT_EQ(m.networkuid(), "u");
  EXPECT_TRUE(m.quick_access(0).has_port());
  EXPECT_EQ(m.eventtype(), peerv1::EVENT_TYPE_NETWORK);
  EXPECT_EQ(m.restart_network_command().network_uuid(), "c");
}

TEST(Encoding, MapsDecodeInAnyEntryOrder) {
  // The two member entries swapped, the routes after the other members.
  peerv1::NetWorkConfigCommand m;
  ASSERT_TRUE(m.ParseFromString(
      Hex("1A 08 0A 01 62 12 03 12 01 79  1A 08 0A 01 61 12 03 12 01 78  32 03 72 3A 31"
          "  2A 0D 0A 01 6F 12 08 62 06 66 72 6F 7A 65 6E"
          "  22 15 0A 0B 31 30 2E 31 2E 30 2E 30 2F 31 36 12 06 0A 01 67 12 01 70")));
  // The comparison goes by key, so the order in which entries arrived plays no part.
  EXPECT_TRUE(MessageDifferencer::Equals(m, *ConfigWithMaps()));
  EXPECT_EQ(m.members().at("b").ip(), "y");
  EXPECT_EQ(m.routes().at("10.1.0.0/16").p2p_id(), "p");
}

TEST(Encoding, QuickAccessPresenceSurvivesAndReadsAsZero) {
  peerv1::QuickAccess present, absent;
  ASSERT_TRUE(present.ParseFromString(Hex("30 00")));
  ASSERT_TRUE(absent.ParseFromString(""));
  EXPECT_TRUE(present.has_port());
  EXPECT_FALSE(absent.has_port());
  EXPECT_EQ(present.port(), 0);
  EXPECT_EQ(absent.port(), 0);
}

TEST(Encoding, PackedAndUnpackedListsDecodeAlike) {
  tagv1::DeleteRequest packed, unpacked;
  ASSERT_TRUE(packed.ParseFromString(Hex("0A 03 01 AC 02")));
  // The unpacked form repeats the key 08 before each number. A decoder has to accept both forms,
  // whichever one the field is declared with.
  ASSERT_TRUE(unpacked.ParseFromString(Hex("08 01 08 AC 02")));
  ASSERT_EQ(unpacked.id_size(), 2);
  EXPECT_EQ(unpacked.id(0), 1);
  EXPECT_EQ(unpacked.id(1), 300);
  EXPECT_TRUE(MessageDifferencer::Equals(packed, unpacked));
  // Both forms mixed append in the order read.
  ASSERT_TRUE(unpacked.ParseFromString(Hex("08 07 0A 03 01 AC 02 08 02")));
  // 7 comes from an unpacked element, 1 and 300 from the packed run, and 2 from another unpacked
  // one. Writing joins them into a single packed run of five bytes: 07, 01, AC 02, 02.
  EXPECT_EQ(ToHex(unpacked.SerializeAsString()), "0A 05 07 01 AC 02 02");
}

TEST(Encoding, UnknownFieldsAndNumbersSurvive) {
  struct Case {
    const char* name;
    std::unique_ptr<Message> message;
    const char* in;
    const char* out;  // known fields first, then the unknown ones as read
  };
  // Keys above field 15 take two bytes: 99 * 8 is 792, written 98 06. Fields that the schema lacks
  // move behind the known ones when written, as the first and the last two cases show; an unlisted
  // event type stays in its own field and keeps its place.
  Case cases[] = {
      {"field 99 of a push", std::make_unique<peerv1::StreamResponse>(), "98 06 01 48 01",
       "48 01 98 06 01"},
      {"event type 42", std::make_unique<peerv1::StreamResponse>(), "48 2A", "48 2A"},
      {"number 5 of GetResponse", std::make_unique<peerv1::GetResponse>(), "28 01 08 02",
       "08 02 28 01"},
      {"number 2 of device UpdateRequest", std::make_unique<devicev1::UpdateRequest>(),
       "0A 01 61 12 01 78 1A 01 6E", "0A 01 61 1A 01 6E 12 01 78"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.message->ParseFromString(Hex(c.in)));
    EXPECT_EQ(ToHex(c.message->SerializeAsString()), ToHex(Hex(c.out)));
  }

  peerv1::StreamResponse push;
  ASSERT_TRUE(push.ParseFromString(Hex("48 2A")));
  // The enum is open, so a number without a name is stored as it is, and EnumText falls back to
  // its digits.
  EXPECT_EQ(static_cast<int>(push.eventtype()), 42);
  EXPECT_EQ(EnumText(push.eventtype()), "42");
}

TEST(Encoding, LaterValuesReplaceAndMessagesMerge) {
  peerv1::StreamResponse m;
  // msg twice, the config command twice (code then relays), the member "k" twice.
  ASSERT_TRUE(m.ParseFromString(
      Hex("52 01 61 52 01 62  2A 02 08 05  2A 05 32 03 72 3A 31"
          "  2A 0A 1A 08 0A 01 6B 12 03 12 01 78  2A 0A 1A 08 0A 01 6B 12 03 12 01 79")));
  // The rules for repeated occurrences differ by kind. A plain value is replaced by the last one.
  // Nested records are merged, so the code from the second field and the relays from the third end
  // up in one command. A map entry with a known key replaces the whole earlier value.
  EXPECT_EQ(m.msg(), "b");
  EXPECT_EQ(m.network_config_command().code(), 5);
  EXPECT_EQ(m.network_config_command().relays(0), "r:1");
  EXPECT_EQ(m.network_config_command().members().at("k").ip(), "y");
}

TEST(Encoding, MapEntryWithOnlyAKeyGivesAnEmptyValue) {
  peerv1::GetNetworkMapResponse m;
  // Both entries hold a key and no value: "k" in the members and "1/8" in the routes. The entry
  // must still be there, with a value that has no fields set.
  ASSERT_TRUE(m.ParseFromString(Hex("0A 03 0A 01 6B  12 05 0A 03 31 2F 38")));
  // Checked first and fatally, because at() on an absent key would end the whole test program.
  ASSERT_EQ(m.members().count("k"), 1u);
  EXPECT_EQ(m.members().at("k").ByteSizeLong(), 0u);
  ASSERT_EQ(m.routes().count("1/8"), 1u);
  EXPECT_EQ(m.routes().at("1/8").gateway(), "");
}

TEST(Encoding, EveryZeroMessageIsZeroBytes) {
  // One message of each schema is enough to reach its file, and through the file all the messages
  // declared in it.
  const google::protobuf::FileDescriptor* files[] = {peerv1::StreamResponse::descriptor()->file(),
                                                     devicev1::BaseDevice::descriptor()->file(),
                                                     tagv1::BaseTag::descriptor()->file()};
  int seen = 0;
  for (const auto* file : files) {
    for (int i = 0; i < file->message_type_count(); ++i) {
      const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(
          file->message_type(i));
      ASSERT_NE(prototype, nullptr);
      std::unique_ptr<Message> m(prototype->New());
      EXPECT_EQ(m->SerializeAsString(), "") << m->GetTypeName();
      EXPECT_TRUE(m->ParseFromString("")) << m->GetTypeName();
      ++seen;
    }
  }
  // Guards against the loops passing without having looked at anything, and has to be changed when
  // a message is added or removed. The terms follow the order of `files`; message_type_count
  // covers top-level messages, so nested ones, such as the entry types of maps, are not in the
  // sum.
  EXPECT_EQ(seen, 76 + 17 + 11);
}

TEST(Encoding, AbsentNestedRecordsReadAsZero) {
  peerv1::StreamResponse push;
  EXPECT_FALSE(push.has_network_config_command());
  // Reading through an absent record gives a shared default instance and does not create the
  // record, so callers can chain getters without testing for presence first.
  EXPECT_EQ(push.network_config_command().members().size(), 0u);
  EXPECT_EQ(push.network_config_command().code(), 0);
  EXPECT_EQ(push.select_network_commands().network_uid(), "");
  EXPECT_EQ(push.eventtype(), peerv1::EVENT_TYPE_UNSPECIFIED);
  peerv1::GetNetworkByUUIDResponse reply;
  EXPECT_FALSE(reply.has_network());
  EXPECT_EQ(reply.network().id(), 0);
  EXPECT_EQ(peerv1::NodeOnlineMember().members().status(), "");
}

TEST(Encoding, MalformedInputFailsToDecode) {
  struct Case {
    const char* name;
    const char* hex;
  };
  // The keys used are 48 for the event type, 52 for msg and 2A for the config command. 4F and 4C
  // are field 9 again with wire types 7 and 4, and 98 alone announces a second key byte that does
  // not come. In the map entry the key claims 5 bytes and one follows. FF does not occur in UTF-8
  // at all.
  const Case cases[] = {
      {"truncated varint", "48 FF FF"},
      {"varint longer than ten bytes", "48 FF FF FF FF FF FF FF FF FF FF 01"},
      {"length past the end", "52 05 68 69"},
      {"truncated key", "98"},
      {"wire type 7", "4F 00"},
      {"field number 0", "02 00"},
      {"end group without a start", "4C"},
      {"malformed nested message", "2A 02 48 FF"},
      {"malformed map entry", "2A 05 1A 03 0A 05 6B"},
      {"text that is not UTF-8", "52 01 FF"},
      {"map key that is not UTF-8", "2A 05 1A 03 0A 01 FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peerv1::StreamResponse push;
    EXPECT_FALSE(push.ParseFromString(Hex(c.hex)));
  }
}

TEST(Encoding, KnownFieldOfAnotherWireTypeIsKeptUnknown) {
  // msg (a text) sent as a varint: the runtime keeps it aside instead of taking it for msg, and
  // writes it back unchanged.
  peerv1::StreamResponse push;
  // 50 is field 10 with wire type 0, while msg is written with 52, field 10 with wire type 2. The
  // number matches but the type does not, so parsing succeeds and msg stays empty.
  ASSERT_TRUE(push.ParseFromString(Hex("50 01")));
  EXPECT_EQ(push.msg(), "");
  EXPECT_EQ(ToHex(push.SerializeAsString()), "50 01");
}

}  // namespace
}  // namespace tamselcloud::api
