/*
 * Pins down the text forms of a configuration record: duration text, the YAML file and the JSON
 * body. Tests compare encoded text with a literal, decoded fields with expected values, or a
 * record with itself after a trip through both directions. Records are mostly compared through
 * EncodeJSON, so a field missing from the JSON form goes unnoticed there. The STUN test changes an
 * environment variable for the whole process and clears it at its end.
 */
#include "p2p-vendral/config/codec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "tests/support/files.h"
#include "tests/support/python.h"

namespace vendral::config {
namespace {

using namespace std::chrono_literals;
using testsupport::RunPython;
using testsupport::TempDir;

// Two records are the same when their JSON forms are.
void ExpectSame(const Config& a, const Config& b) { EXPECT_EQ(EncodeJSON(a), EncodeJSON(b)); }

TEST(ParseDurationTest, Table) {
  struct Case {
    std::string in;
    std::chrono::nanoseconds want;
  };
  // Micro appears with the micro sign, with the Greek letter mu and as plain u. Digits may be
  // missing on one side of the point (".5s", "1.s") but not on both. The last row's magnitude is
  // one more than the largest positive count, so a parser that reads the digits first and negates
  // later has to allow for it.
  const Case ok[] = {
      {"0", 0ns},         {"0s", 0ns},         {"-0", 0ns},          {"1.5s", 1500ms},   {"2h0m0s", 2h},
      {"850µs", 850us},   {"850us", 850us},    {"850μs", 850us},     {"-3ms", -3ms},     {"+1m", 1min},
      {"1h30m", 90min},   {".5s", 500ms},      {"1.s", 1s},          {"1m0.5s", 60500ms}, {"10ns", 10ns},
      {"9223372036854775807ns", std::chrono::nanoseconds::max()},
      {"-9223372036854775808ns", std::chrono::nanoseconds::min()},
  };
  for (const auto& c : ok) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d) << c.in << ": " << d.error().Message();
    EXPECT_EQ(*d, c.want) << c.in;
  }
  struct Bad {
    std::string in;
    std::string err;
  };
  // Two rows overflow at different points: 9223372036854775808ns is one past the maximum as
  // written, while 3000000h is a small number that passes it only after multiplication by the
  // unit, at about 1.08e19 ns.
  const Bad bad[] = {
      {"", "time: invalid duration \"\""},
      {"5", "time: missing unit in duration \"5\""},
      {"abc", "time: invalid duration \"abc\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"-", "time: invalid duration \"-\""},
      {".s", "time: invalid duration \".s\""},
      {"1s5", "time: missing unit in duration \"1s5\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& c : bad) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d) << c.in;
    EXPECT_EQ(d.error().Message(), c.err);
  }
}

// Whatever base::DurationText prints must parse back to the same count of nanoseconds, so neither
// side may round. The two ends of the range are included because their digits leave no room for an
// intermediate sum that is too large.
TEST(ParseDurationTest, ReadsWhatDurationTextWrites) {
  const std::chrono::nanoseconds values[] = {0ns, 1ns,  999ns, 850us, 1500ms, 2min, 2h, 90min + 1s + 5ms,
                                             -3ms, 7200s, std::chrono::nanoseconds::max(),
                                             std::chrono::nanoseconds::min()};
  for (auto d : values) {
    auto back = ParseDuration(base::DurationText(d));
    ASSERT_TRUE(back) << base::DurationText(d);
    EXPECT_EQ(*back, d) << base::DurationText(d);
  }
}

// Sets the two identity fields to known text, so the layout test can compare the whole file with a
// literal.
Config Generated() {
  Config c = NewGeneratedConfig();
  c.PrivateKey = "PRIVATEKEY";
  c.NodeID = "NODEID";
  return c;
}

// The layout of a generated file: block style, four spaces, list items under their key,
// mappings inside list items continued under the first key, keys in record order.
TEST(YAMLTest, GeneratedFileLayout) {
  auto text = EncodeYAML(Generated());
  ASSERT_TRUE(text) << text.error().Message();
  // Compared as a whole: a new key, a changed default or a different key order has to be mirrored
  // here. Note that batch_wait prints as a bare 0 while lease_duration prints as 0s, since only
  // the second is written as a duration.
  const std::string want = R"(log:
    level: info
    format: ""
    outputs:
        - stdout
    file_path: ""
    max_size: 100
    max_backups: 3
    max_age: 7
    compress: true
    color: false
    abbreviate_peer_id: false
    peer_id_prefix_length: 0
    peer_id_suffix_length: 0
    loki:
        enabled: false
        url: ""
        labels: {}
        batch_size: 0
        batch_wait: 0
tun:
    name: tun0
    mtu: 1500
    address: 172.16.0.1/32
    enable_broadcast: false
    fd: 0
    local_routes: []
private_key: PRIVATEKEY
node_id: NODEID
peers: []
relay:
    enabled: false
    listen_addrs:
        - tcp://[::]:54003
        - kcp://[::]:55004
    relay_servers:
        - addr: tcp://relay.vendral.example:18080
          priority: 0
    max_relay_servers: 0
nat:
    enabled: true
    stun_servers:
        - stun1.vendral.example:3478
        - stun2.vendral.example:3478
        - stun3.vendral.example:3478
        - stun4.vendral.example:3478
        - stun5.vendral.example:3478
        - 192.0.2.10:3478
        - stun6.vendral.example:19302
        - stun7.vendral.example:13478
    max_stun_servers: 0
upnp:
    enabled: false
    lease_duration: 0s
    enable_legacy: false
    disable_cascade: false
    max_levels: 0
    cascade_timeout: 0s
pprof:
    enabled: false
    address: localhost:6060
transports:
    tcp:
        enabled: true
        port: 51000
        auto_port: true
    kcp:
        enabled: true
        port: 52101
        auto_port: true
    websocket:
        enabled: true
        port: 53002
        path: /ws
        auto_port: true
provider:
    enabled: true
    base_url: https://directory.vendral.example/
    timeout: 10
    excluded_interfaces: []
)";
  EXPECT_EQ(*text, want);

  // node_id is left out when empty.
  Config c = Generated();
  c.NodeID.clear();
  auto no_id = EncodeYAML(c);
  ASSERT_TRUE(no_id);
  // Searches for the bare key name, so node_id written with an empty value would fail as well.
  EXPECT_EQ(no_id->find("node_id"), std::string::npos);
}

TEST(YAMLTest, DefaultsDifferOnlyInUPnP) {
  Config json_base = NewConfig();
  Config file = NewGeneratedConfig();
  EXPECT_TRUE(json_base.UPnP.Enabled);
  EXPECT_FALSE(file.UPnP.Enabled);
  // Levels the one expected difference; any second one between the two sets of defaults then fails
  // the comparison of the full records.
  file.UPnP.Enabled = true;
  ExpectSame(json_base, file);
  EXPECT_EQ(json_base.NAT.STUNServers.size(), 8u);
}

// Texts that YAML would read as something else, or cannot hold unquoted.
const std::vector<std::string> kTrickyTexts = {
    "yes", "No", "on", "y", "true", "123", "0x1F", "0o17", "017", "1:30", "1.5", "1e3", ".inf", ".NaN", "~", "null",
    "", " lead", "trail ", "a: b", "x #y", "#c", "-dash", "- item", "@at", "`bt", "quote\"in", "back\\slash",
    "line\nbreak", "tab\there", "ctrl\x01", "del\x7f", "µs ünïcödé", "sep\u2028x", "\u0085nel", "2001-12-14", "=",
    "<<", "[x]", "{y}", "key:", "!tag", "&anchor", "*alias", "%pct", "|pipe", ">gt", "'sq", ",comma", "?q",
    "plain text", "a,b", "tcp://1.2.3.4:5", "/ws", "192.0.2.10:3478", "-", "--- doc", "...", "0", "-1", "+1",
};

// A record meant to be hard to write: awkward texts, negative numbers, empty lists beside filled
// ones, and non-zero durations. The YAML round trip, the PyYAML test and the JSON round trip share
// it, so a change here reaches all three.
Config Tricky() {
  Config c = NewConfig();
  c.PrivateKey = "3yZe7d";
  c.NodeID = "4vJ9JU1bJJE96FWSJKvHsmmFADCg4gpZQff4P3bkLKi";
  c.Log.Outputs = kTrickyTexts;
  // Uses each text both as a key and as a value, since the two positions have different quoting
  // needs. Label i holds text i + 1, and the modulus leads the last back to the first: "yes" maps
  // to "No", and "+1" maps to "yes".
  for (size_t i = 0; i < kTrickyTexts.size(); ++i) c.Log.Loki.Labels[kTrickyTexts[i]] = kTrickyTexts[(i + 1) % kTrickyTexts.size()];
  // YAML limits a simple key to 1024 characters, so one of 1500 needs the explicit form that
  // starts with a question mark.
  c.Log.Loki.Labels[std::string(1500, 'k')] = "a key too long to be a simple key";
  c.Log.Level = "debug";
  c.Log.MaxSize = -5;
  c.TUN.LocalRoutes = {{"192.168.1.0/24", 7}, {"fd00::/64", 0}};
  PeerConfig p;
  p.ID = "peerA";
  p.Addresses = {"tcp://198.51.100.1:51000", "ws://[fd00::1]/ws"};
  p.CanRelay = true;
  p.RelayAddrs = {};
  p.Routes = {{"10.1.0.0/16", 5}};
  // The second peer sets nothing but its ID, so a nearly empty list item follows a full one; the
  // ID itself would read as a boolean in YAML 1.1 if left unquoted.
  PeerConfig q;
  q.ID = "yes";
  c.Peers = {p, q};
  // The PyYAML test spells these two durations out as 2h30m0s and 1.5s, so change them together.
  c.UPnP.LeaseDuration = 2h + 30min;
  c.UPnP.CascadeTimeout = 1500ms;
  c.Relay.RelayServers.push_back({"kcp://203.0.113.5:55004", -2});
  c.Provider.ExcludedInterfaces = {"docker0", "null"};
  return c;
}

TEST(YAMLTest, RoundTripOfTrickyTexts) {
  Config c = Tricky();
  auto text = EncodeYAML(c);
  ASSERT_TRUE(text) << text.error().Message();
  auto back = DecodeYAML(*text);
  ASSERT_TRUE(back) << back.error().Message() << "\n" << *text;
  ExpectSame(*back, c);
}

// Long texts of number-like shape are scanned without recursion and read back unchanged.
TEST(YAMLTest, LongNumberLikeTexts) {
  Config c = NewConfig();
  // The three texts follow the shapes of an integer, a float and a base-60 number of YAML 1.1
  // ("1:30" is 90). Deciding whether to quote them means scanning them to the end, which a matcher
  // that recurses per character may not survive.
  c.TUN.Name = std::string(200000, '7');
  c.TUN.Address = std::string("1.").append(200000, '0');
  c.Pprof.Address = std::string("1:").append(100000, '5');
  // Goes past the 1024-character limit for simple keys; the next label puts the same length on the
  // value side.
  c.Log.Loki.Labels[std::string(5000, 'k')] = "long key";
  c.Log.Loki.Labels["short"] = std::string(5000, 'v');
  auto text = EncodeYAML(c);
  ASSERT_TRUE(text);
  auto back = DecodeYAML(*text);
  ASSERT_TRUE(back) << back.error().Message();
  // Uses the record's own equality, not the JSON form that ExpectSame goes through.
  EXPECT_EQ(*back, c);
}

// An independent YAML reader (PyYAML, a YAML 1.1 reader) sees the same values we wrote.
TEST(YAMLTest, PyYAMLReadsWhatWeWrite) {
  // A round trip through our own reader would miss a mistake that both directions share. Under
  // YAML 1.1 rules an unquoted yes, 017 or 1:30 turns into a boolean or a number, so missing
  // quotes show up as a changed type.
  Config c = Tricky();
  auto text = EncodeYAML(c);
  ASSERT_TRUE(text);
  TempDir dir;
  testsupport::WriteAll(dir / "c.yaml", *text);
  // json.dumps escapes non-ASCII characters by default, so texts such as the one with U+2028 do
  // not depend on the encoding of Python's standard output.
  auto out = RunPython(
      "import json, sys, yaml\n"
      "with open(sys.argv[1], encoding='utf-8') as f:\n"
      "    print(json.dumps(yaml.safe_load(f)))\n",
      {dir / "c.yaml"});
  ASSERT_TRUE(out) << "python3 with PyYAML failed";
  auto got = nlohmann::json::parse(*out);
  // The comparison is between parsed values, so key order and spacing do not matter. The two
  // duration fields are overwritten because they differ in form between YAML and JSON.
  auto want = nlohmann::json::parse(EncodeJSON(c));
  // Durations are duration text in the file and integers of nanoseconds in JSON.
  want["upnp"]["lease_duration"] = "2h30m0s";
  want["upnp"]["cascade_timeout"] = "1.5s";
  EXPECT_EQ(got, want);
}

TEST(YAMLTest, RefusesTextThatIsNotUTF8) {
  Config c = NewConfig();
  // The byte 0xFF occurs nowhere in valid UTF-8, so the text has no YAML form.
  c.TUN.Name = "bad\xff";
  auto text = EncodeYAML(c);
  ASSERT_FALSE(text);
}

TEST(YAMLTest, ReadingIsLenient) {
  auto c = DecodeYAML(R"(
unknown_top: 1
tun:
    name: wg9
    mtu: 1420
    extra: [1, 2]
log:
    outputs: ~
peers:
    - id: p1
      routes:
          - cidr: 10.0.0.0/8
upnp:
    lease_duration: 1h
    cascade_timeout: "30s"
)");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->TUN.Name, "wg9");
  EXPECT_EQ(c->TUN.MTU, 1420);
  // A null (~) given for a list reads as an empty list, not as an error.
  EXPECT_TRUE(c->Log.Outputs.empty());
  EXPECT_EQ(c->Log.Level, "");  // nothing is filled in while reading
  // The peer gives only an ID and one route, and the route only its cidr; keys missing inside list
  // items are as acceptable as missing sections.
  ASSERT_EQ(c->Peers.size(), 1u);
  ASSERT_EQ(c->Peers[0].Routes.size(), 1u);
  EXPECT_EQ(c->Peers[0].Routes[0].CIDR, "10.0.0.0/8");
  // Duration text is read both plain (1h) and quoted ("30s").
  EXPECT_EQ(c->UPnP.LeaseDuration, 1h);
  EXPECT_EQ(c->UPnP.CascadeTimeout, 30s);
  // Sections the file lacks are all zero: the features are off.
  EXPECT_FALSE(c->NAT.Enabled);
  EXPECT_FALSE(c->Transports.TCP.Enabled);
  EXPECT_FALSE(c->Provider.Enabled);
  EXPECT_TRUE(c->Relay.ListenAddrs.empty());

  // An empty document yields the all-zero record, whereas the JSON body null yields NewConfig().
  auto empty = DecodeYAML("");
  ASSERT_TRUE(empty);
  ExpectSame(*empty, Config{});
}

TEST(YAMLTest, ScalarForms) {
  auto c = DecodeYAML(R"(
tun:
    mtu: 0x5dc
    fd: 017
    enable_broadcast: yes
    name: 12345
transports:
    tcp:
        port: 51_000
        enabled: On
        auto_port: FALSE
relay:
    max_relay_servers: -3
)");
  ASSERT_TRUE(c) << c.error().Message();
  // 0x5dc is 5 * 256 + 13 * 16 + 12 = 1500. A leading zero means octal, so 017 is 15, and the
  // underscore in 51_000 is dropped.
  EXPECT_EQ(c->TUN.MTU, 1500);
  EXPECT_EQ(c->TUN.FD, 15);
  EXPECT_TRUE(c->TUN.EnableBroadcast);
  EXPECT_EQ(c->TUN.Name, "12345");  // any scalar reads as text
  EXPECT_EQ(c->Transports.TCP.Port, 51000);
  // On, yes and FALSE are YAML 1.1 spellings of booleans, accepted where the field is a bool.
  EXPECT_TRUE(c->Transports.TCP.Enabled);
  EXPECT_FALSE(c->Transports.TCP.AutoPort);
  EXPECT_EQ(c->Relay.MaxRelayServers, -3);
}

TEST(YAMLTest, Refusals) {
  struct Case {
    const char* name;
    std::string doc;
    std::string err;  // a part of the error text
  };
  // Messages name the YAML type that was found and the type of the field. Quotes decide the first:
  // "1500" is text and is refused for an int although its digits would fit. 99999999999 is an
  // integer, but it exceeds the 32-bit maximum of 2147483647.
  const Case cases[] = {
      {"text into int", "tun:\n    mtu: abc\n", "line 2: cannot unmarshal !!str `abc` into int"},
      {"quoted number into int", "tun:\n    mtu: \"1500\"\n", "cannot unmarshal !!str `1500` into int"},
      {"int out of range", "tun:\n    mtu: 99999999999\n", "cannot unmarshal !!int `99999999999` into int"},
      {"float into int", "tun:\n    mtu: 1.5\n", "cannot unmarshal !!float `1.5` into int"},
      {"text into bool", "nat:\n    enabled: maybe\n", "cannot unmarshal !!str `maybe` into bool"},
      {"bare number as duration", "upnp:\n    lease_duration: 30\n", "cannot unmarshal !!int `30` into time.Duration"},
      {"bad duration text", "upnp:\n    lease_duration: soon\n", "cannot unmarshal !!str `soon` into time.Duration"},
      {"list as section", "log: [1, 2]\n", "cannot unmarshal !!seq into config.LogConfig"},
      {"scalar as list", "peers: none\n", "cannot unmarshal !!str `none` into []config.PeerConfig"},
      {"map as text", "private_key: {a: 1}\n", "cannot unmarshal !!map into string"},
      {"repeated key", "tun:\n    mtu: 1\n    mtu: 2\n", "line 3: mapping key \"mtu\" already defined at line 2"},
      {"syntax", "tun:\n  mtu: [1\n", "yaml: line"},
      {"scalar document", "hello\n", "cannot unmarshal !!str `hello` into config.Config"},
  };
  for (const auto& c : cases) {
    auto r = DecodeYAML(c.doc);
    ASSERT_FALSE(r) << c.name;
    // Looks for the expected part anywhere in the message, because some rows leave out the line
    // number or the parser's own wording.
    EXPECT_NE(r.error().Message().find(c.err), std::string::npos) << c.name << ": " << r.error().Message();
  }
  // Every error of a document is reported, not only the first.
  auto r = DecodeYAML("tun:\n    mtu: a\n    fd: b\n");
  ASSERT_FALSE(r);
  // Compared in full: one heading, then an indented line for each error in document order.
  EXPECT_EQ(r.error().Message(),
            "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `a` into int\n"
            "  line 3: cannot unmarshal !!str `b` into int");
}

TEST(JSONTest, BodyWithFewKeysKeepsTheBase) {
  auto c = DecodeJSON(R"({"private_key": "abc", "tun": {"address": "10.9.0.2/24"},
                          "relay": {"relay_servers": [{"addr": "tcp://198.51.100.7:18080", "priority": 2}]}})");
  ASSERT_TRUE(c) << c.error().Message();
  Config want = NewConfig();
  want.PrivateKey = "abc";
  want.TUN.Address = "10.9.0.2/24";
  // The list from the body takes the place of the default relay server and is not appended to it.
  want.Relay.RelayServers = {{"tcp://198.51.100.7:18080", 2}};
  ExpectSame(*c, want);
  // Spelled out as literals because the comparison above uses NewConfig() on both sides and would
  // still pass if these defaults were switched off.
  EXPECT_TRUE(c->UPnP.Enabled);
  EXPECT_TRUE(c->Transports.TCP.Enabled && c->Transports.KCP.Enabled && c->Transports.WebSocket.Enabled);
}

// The desktop client's create body names no STUN servers: the daemon's program takes them from
// its environment (a demo's on the loopback), as it takes the directory; unset, the built-in list.
TEST(JSONTest, STUNServersOfABodyWithoutThemComeFromTheEnvironment) {
  std::vector<std::string> builtIn(std::begin(kDefaultSTUNServers), std::end(kDefaultSTUNServers));
  struct Case {
    const char* env;  // nullptr: unset
    std::vector<std::string> want;
  } cases[] = {
      {nullptr, builtIn},
      {"", builtIn},
      {"127.0.0.1:3478", {"127.0.0.1:3478"}},
      {" 127.0.0.1:3478 ,, 127.0.0.1:3479,", {"127.0.0.1:3478", "127.0.0.1:3479"}},
  };
  // The variable has to be in place before DecodeJSON, whose result depends on it. Each row sets
  // or clears it, so nothing carries over from the row before. The last row gives two servers: the
  // text is split at commas, surrounding spaces are trimmed and empty pieces dropped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "unset");
    if (c.env) ::setenv("VENDRAL_STUN_SERVERS", c.env, 1);
    else ::unsetenv("VENDRAL_STUN_SERVERS");
    auto cfg = DecodeJSON(R"({"private_key": "abc"})");
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->NAT.STUNServers, c.want);
  }
  ::unsetenv("VENDRAL_STUN_SERVERS");
}

TEST(JSONTest, KeyMatchingAndMerging) {
  struct Case {
    const char* name;
    std::string body;
    std::function<void(Config&)> want;  // applied to NewConfig()
  };
  // Each row states only how the result differs from NewConfig(). Repeats follow three patterns: a
  // scalar takes its last value, a section or the labels map gathers keys from both occurrences,
  // and a list is replaced.
  const Case cases[] = {
      {"keys in capitals", R"({"TUN": {"MTU": 1400, "Name": "vx"}, "Log": {"Level": "DEBUG"}})",
       [](Config& c) {
         c.TUN.MTU = 1400;
         c.TUN.Name = "vx";
         c.Log.Level = "DEBUG";
       }},
      {"last repeat wins, whatever its case", R"({"tun": {"mtu": 1, "MTU": 2, "Mtu": 3}})",
       [](Config& c) { c.TUN.MTU = 3; }},
      {"repeated section merges", R"({"tun": {"mtu": 1}, "TUN": {"name": "b"}})",
       [](Config& c) {
         c.TUN.MTU = 1;
         c.TUN.Name = std::string("b");  // (a temporary: g++ 12 -O3 warns falsely on assigning a literal here)
       }},
      {"unknown keys ignored", R"({"bogus": [1, {"x": null}], "tun": {"colour": "red"}})", [](Config&) {}},
      {"list replaced whole", R"({"nat": {"stun_servers": ["a:1"]}, "relay": {"relay_servers": [{"priority": 4}]}})",
       [](Config& c) {
         c.NAT.STUNServers = {"a:1"};
         c.Relay.RelayServers = {{"", 4}};  // a fresh element, not merged into the base one
       }},
      {"null keeps scalars and sections, empties lists",
       R"({"tun": null, "log": {"level": null, "outputs": null}, "nat": {"stun_servers": null}})",
       [](Config& c) {
         // Only the two lists change: the null for tun leaves that section alone, and the null for
         // level keeps the default level.
         c.Log.Outputs.clear();
         c.NAT.STUNServers.clear();
       }},
      {"durations in nanoseconds", R"({"upnp": {"lease_duration": 3600000000000, "cascade_timeout": -5}})",
       [](Config& c) {
         // 3600000000000 ns is 3600 s, one hour; negative counts are accepted too.
         c.UPnP.LeaseDuration = std::chrono::hours(1);
         c.UPnP.CascadeTimeout = std::chrono::nanoseconds(-5);
       }},
      {"labels merged", R"({"log": {"loki": {"labels": {"a": "1"}, "Labels": {"b": "2"}}}})",
       [](Config& c) { c.Log.Loki.Labels = {{"a", "1"}, {"b", "2"}}; }},
      {"peers with routes", R"({"peers": [{"ID": "p", "can_relay": true, "routes": [{"cidr": "10.0.0.0/8"}]}]})",
       [](Config& c) {
         PeerConfig p;
         p.ID = "p";
         p.CanRelay = true;
         p.Routes = {{"10.0.0.0/8", 0}};
         c.Peers = {p};
       }},
      {"null body", "null", [](Config&) {}},
  };
  for (const auto& c : cases) {
    auto got = DecodeJSON(c.body);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    // Built afresh for each row, so the edits of one row do not reach the next.
    Config want = NewConfig();
    c.want(want);
    EXPECT_EQ(EncodeJSON(*got), EncodeJSON(want)) << c.name;
  }
}

TEST(JSONTest, Refusals) {
  struct Case {
    const char* name;
    std::string body;
    std::string err;
  };
  // 200 open brackets exceed the limit of 64 and are never closed. The text is malformed as well,
  // so the expected nesting error shows that depth is checked before parsing.
  const std::string deep = std::string(R"({"bogus": )").append(200, '[');
  // 4294967296 is 2^32, which would turn into 0 if cut to 32 bits. 1e9 is a whole number but
  // written in float form, and that is enough to refuse it for a duration.
  const Case cases[] = {
      {"text into int", R"({"tun": {"mtu": "1500"}})",
       "json: cannot unmarshal string into config field tun.mtu of type int"},
      {"float into int", R"({"tun": {"mtu": 1.5}})", "json: cannot unmarshal number 1.5 into config field tun.mtu of type int"},
      {"int too large", R"({"tun": {"mtu": 4294967296}})", "cannot unmarshal number 4294967296 into config field tun.mtu"},
      {"number into bool", R"({"nat": {"enabled": 1}})", "cannot unmarshal number 1 into config field nat.enabled of type bool"},
      {"duration as text", R"({"upnp": {"lease_duration": "1h"}})",
       "cannot unmarshal string into config field upnp.lease_duration of type time.Duration"},
      {"duration as float", R"({"upnp": {"lease_duration": 1e9}})", "cannot unmarshal number 1e9 into config field"},
      {"section as list", R"({"log": []})", "cannot unmarshal array into config field log of type config.LogConfig"},
      {"array body", "[]", "json: cannot unmarshal array into config value of type config.Config"},
      {"label value not text", R"({"log": {"loki": {"labels": {"a": 1}}}})",
       "cannot unmarshal number 1 into config field log.loki.labels.a of type string"},
      {"not JSON", "{tun:", "json: parse error"},
      {"trailing data", "{} x", "json: parse error"},
      {"empty", "", "json: "},
      {"too deep", deep, "json: nesting too deep"},
  };
  for (const auto& c : cases) {
    Config base = NewConfig();
    // 999 is neither the default 1500 nor a value in the rows, so a record reset to its defaults
    // on failure is noticed too.
    base.TUN.MTU = 999;
    auto st = DecodeJSONInto(c.body, base);
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().Message().find(c.err), std::string::npos) << c.name << ": " << st.error().Message();
    EXPECT_EQ(base.TUN.MTU, 999) << c.name << ": the record changed on failure";
  }
}

TEST(JSONTest, RoundTrip) {
  Config c = Tricky();
  // Decoding starts from NewConfig(), so a changed field that EncodeJSON left out would come back
  // with its default and fail the comparison.
  auto back = DecodeJSON(EncodeJSON(c));
  ASSERT_TRUE(back) << back.error().Message();
  ExpectSame(*back, c);
  // loki's node ID is filled at run time and travels in neither form.
  c.Log.Loki.NodeID = "x";
  // The search includes the quotes: "[x]" and "x #y" among the tricky texts contain the letter but
  // not this quoted word.
  EXPECT_EQ(EncodeJSON(c).find("\"x\""), std::string::npos);
}

// Deep nesting is refused with an error, never by overflowing the stack. Each decoder runs on
// a thread of its own, as the control API's requests do.
TEST(NestingTest, DeepDocumentsAreRefused) {
  const size_t deep = 100000;
  std::string brackets(deep, '[');
  std::string objects;
  // Each step opens one more object, giving 500,000 characters in all. The text is also the start
  // of a YAML flow mapping, so it serves both decoders.
  for (size_t i = 0; i < deep; ++i) objects += "{\"a\":";
  struct Case {
    std::string name;
    std::function<base::Result<Config>()> run;
  };
  const std::vector<Case> cases = {
      {"JSON arrays in the record", [&] { return DecodeJSON("{\"tun\":" + brackets + "}"); }},
      {"JSON objects in an unknown key", [&] { return DecodeJSON("{\"x\":" + objects + "1}"); }},
      {"YAML flow sequences", [&] { return DecodeYAML("tun: " + brackets); }},
      {"YAML flow mappings", [&] { return DecodeYAML(objects); }},
      {"YAML block sequences", [&] {
         std::string y;
         // Several dashes on one line each open a block sequence inside the one before, so depth
         // grows without any indentation.
         for (size_t i = 0; i < deep; ++i) y += "- ";
         return DecodeYAML("peers:\n  " + y + "x\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<base::Result<Config>> got;
    // The result is written by the thread and read only after join, so it needs no lock.
    std::thread([&] { got = c.run(); }).join();
    // The arrow reaches the Result inside the optional, so this asks whether decoding succeeded,
    // not whether the thread stored something. A stack overflow would end the process before this
    // line.
    EXPECT_FALSE(got->has_value());
  }
}

}  // namespace
}  // namespace vendral::config
