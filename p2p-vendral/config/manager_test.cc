/*
 * Runs the configuration manager end to end against temporary files and in-memory records. A test
 * typically builds or writes a record, loads it into a fresh manager, then compares what the
 * getters return with the caller's record or with the file decoded separately, so that memory and
 * disk are judged apart. Failure cases also check that nothing was installed or that the previous
 * state survived. Later tests cover run-time changes to peers, routes and relay servers, which
 * differ in whether a save keeps them, and finish with writers and readers working on one manager
 * at once.
 */
#include "p2p-vendral/config/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "p2p-vendral/config/codec.h"
#include "tests/support/files.h"
#include "tests/support/python.h"
#include "shared/keys/keys.h"

namespace vendral::config {
namespace {

using testsupport::ReadAll;
using testsupport::RunPython;
using testsupport::TempDir;
using testsupport::WriteAll;

// Permission bits only; the mask drops the file type bits that st_mode also carries. A path that
// cannot be examined gives 0, which matches none of the expected modes, so a missing file fails
// the comparison.
unsigned Mode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Uses EXPECT because the ASSERT macros return void and cannot stand in a function that returns a
// value.
crypto::KeyPair NewKeys() {
  auto kp = crypto::GenerateKeyPair();
  EXPECT_TRUE(kp);
  return *kp;
}

// A record that passes validation, with two peers and their routes.
Config WithPeers() {
  // Tests rely on the layout: Peers[0] is peerA with two routes and Peers[1] is peerB with one, so
  // a load yields three routes in the order A, A, B.
  Config c = NewConfig();
  PeerConfig a;
  a.ID = "peerA";
  a.Addresses = {"tcp://198.51.100.1:51000"};
  a.Routes = {{"10.1.0.0/16", 5}, {"10.2.0.0/16", 6}};
  PeerConfig b;
  b.ID = "peerB";
  b.Routes = {{"10.3.0.0/16", 0}};
  c.Peers = {a, b};
  return c;
}

std::vector<std::string> RoutePeers(const std::vector<Route>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.CIDR + "@" + r.PeerID);
  return out;
}

// Neither the file nor its two parent folders exist at first, so the load has to create the
// folders, generate the record, write it and then install it.
TEST(ManagerLoadTest, MissingFileIsGeneratedThenLoaded) {
  TempDir dir;
  const std::string path = dir / "nested/deeper/config.yaml";
  Manager m;
  ASSERT_TRUE(m.Load(path)) << "load";

  // The file holds the private key: only its owner may read it.
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(dir / "nested/deeper"), 0755u);

  // The file is decoded apart from the manager, which lets the checks below tell what was stored
  // from what the load filled in afterwards.
  auto file = DecodeYAML(ReadAll(path));
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->UPnP.Enabled);
  EXPECT_EQ(file->Log.FilePath, "");  // defaults are filled in memory, not in the file
  EXPECT_FALSE(file->PrivateKey.empty());
  EXPECT_FALSE(file->NodeID.empty());

  auto log = m.GetLogConfig();
  ASSERT_TRUE(log);
  EXPECT_EQ(log->FilePath, "z2evev.log");
  EXPECT_FALSE(m.GetUPnPConfig()->Enabled);
  EXPECT_TRUE(m.GetNATConfig()->Enabled);

  // The node ID is the public half of the stored key.
  auto key = m.GetPrivateKeyBytes();
  // The 64 bytes are the 32-byte seed followed by the 32-byte public key. The node ID must
  // therefore equal the Base58 text of bytes 32 to 63, while the file's private_key is the text of
  // all 64.
  ASSERT_TRUE(key);
  ASSERT_EQ(key->size(), 64u);
  EXPECT_EQ(m.GetNodeID(), file->NodeID);
  EXPECT_EQ(crypto::Base58Encode(std::span<const uint8_t>(*key).subspan(32)), m.GetNodeID());
  EXPECT_EQ(crypto::Base58Encode(*key), file->PrivateKey);
  EXPECT_TRUE(crypto::CheckPrivateKey(*key));

  // A second load reads the same file and does not rewrite it.
  const std::string before = ReadAll(path);
  // A fresh manager has no state to reuse, so an equal node ID can only come from the stored key.
  // Comparing the whole text also catches a rewrite that changes nothing but formatting.
  Manager again;
  ASSERT_TRUE(again.Load(path));
  EXPECT_EQ(again.GetNodeID(), m.GetNodeID());
  EXPECT_EQ(ReadAll(path), before);
}

// An independent YAML reader reads a generated file.
TEST(ManagerLoadTest, PyYAMLReadsGeneratedFile) {
  TempDir dir;
  const std::string path = dir / "config.yaml";
  Manager m;
  ASSERT_TRUE(m.Load(path));
  // The script prints the parsed document as JSON, so the types another reader sees are checked
  // too, not just the text.
  auto out = RunPython(
      "import json, sys, yaml\n"
      "with open(sys.argv[1], encoding='utf-8') as f:\n"
      "    print(json.dumps(yaml.safe_load(f)))\n",
      {path});
  ASSERT_TRUE(out) << "python3 with PyYAML failed";
  auto got = nlohmann::json::parse(*out);
  EXPECT_EQ(got["node_id"], m.GetNodeID());
  EXPECT_EQ(got["tun"]["address"], "172.16.0.1/32");
  EXPECT_EQ(got["relay"]["listen_addrs"], nlohmann::json::array({"tcp://[::]:54003", "kcp://[::]:55004"}));
  EXPECT_EQ(got["relay"]["relay_servers"][0]["addr"], std::string(kDefaultRelayServer));
  EXPECT_EQ(got["transports"]["websocket"]["path"], "/ws");
  // Durations are stored as text with a unit, so the reader must see a string here and not a
  // number.
  EXPECT_EQ(got["upnp"]["lease_duration"], "0s");
  EXPECT_EQ(got["upnp"]["enabled"], false);
  EXPECT_EQ(got["nat"]["stun_servers"].size(), 8u);
  // An empty list must be written as an explicit empty list. A key with no value would read as
  // null in YAML and fail here, and the same goes for the empty label map below.
  EXPECT_EQ(got["peers"], nlohmann::json::array());
  EXPECT_EQ(got["log"]["loki"]["labels"], nlohmann::json::object());
}

// The private key decides the identity: a node_id that disagrees with it is replaced in memory,
// and the stored text stays wrong because only an empty key causes a rewrite.
TEST(ManagerLoadTest, WrongNodeIDIsRecomputedWithoutRewrite) {
  TempDir dir;
  const std::string path = dir / "c.yaml";
  auto kp = NewKeys();
  Config c = NewGeneratedConfig();
  c.PrivateKey = crypto::PrivateKeyToBase58(kp.private_key);
  c.NodeID = "11111111111111111111111111111111";
  ASSERT_TRUE(WriteConfigFile(path, c, false));
  const std::string before = ReadAll(path);

  Manager m;
  ASSERT_TRUE(m.Load(path));
  EXPECT_EQ(m.GetNodeID(), crypto::NodeIDFromPublicKey(kp.public_key));
  EXPECT_EQ(ReadAll(path), before);
}

TEST(ManagerLoadTest, EmptyKeyIsGeneratedAndWrittenOnce) {
  TempDir dir;
  const std::string path = dir / "c.yaml";
  // Gives just a few settings, so the checks can separate values that must survive the rewrite
  // from sections that were absent, and adds one key the record does not know.
  WriteAll(path,
           "tun:\n    name: mine\n    mtu: 1280\n"
           "private_key: \"\"\n"
           "made_up_key: 7\n"
           "transports:\n    tcp:\n        enabled: true\n        port: 40000\n");
  ::chmod(path.c_str(), 0644);

  Manager m;
  ASSERT_TRUE(m.Load(path));
  const std::string rewritten = ReadAll(path);
  auto file = DecodeYAML(rewritten);
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->PrivateKey.empty());
  EXPECT_EQ(file->NodeID, m.GetNodeID());
  EXPECT_EQ(file->TUN.Name, "mine");
  EXPECT_EQ(file->TUN.MTU, 1280);
  EXPECT_EQ(file->Transports.TCP.Port, 40000);
  EXPECT_EQ(file->Log.Level, "");  // as read: defaults are not written
  // The rewrite encodes the decoded record instead of patching the text, so keys unknown to the
  // record are lost.
  EXPECT_EQ(rewritten.find("made_up_key"), std::string::npos);
  // The file was set to 0644 above; once it holds a key, the rewrite must narrow it instead of
  // keeping the old mode.
  EXPECT_EQ(Mode(path), 0600u);

  // The key is no longer empty, so this load must take the plain path: same identity, same bytes
  // on disk.
  Manager again;
  ASSERT_TRUE(again.Load(path));
  EXPECT_EQ(again.GetNodeID(), m.GetNodeID());
  EXPECT_EQ(ReadAll(path), rewritten);
}

// Runs each bad key through both load routes. The wording differs only for text that is not
// Base58, where the file route adds "(base58)"; the size and mismatch errors are the same.
TEST(ManagerLoadTest, KeyErrors) {
  auto kp = NewKeys();
  crypto::PrivateKey mismatched = kp.private_key;
  // Byte 40 lies in the public half (bytes 32 to 63). Flipping one bit there keeps the length at
  // 64, so the size check passes and the comparison with the seed has to catch it.
  mismatched[40] ^= 0x01;  // the public half no longer belongs to the seed
  // Valid Base58 once encoded, so decoding succeeds and the size check is what rejects it.
  std::vector<uint8_t> short_key(32, 7);

  struct Case {
    const char* name;
    std::string key;
    std::string file_err;
    std::string memory_err;
  };
  const Case cases[] = {
      {"not base58", "0OIl", "failed to decode private key (base58): invalid base58 digit ('0')",
       "failed to decode private key: invalid base58 digit ('0')"},
      {"32 bytes", crypto::Base58Encode(short_key), "invalid private key size: expected 64, got 32",
       "invalid private key size: expected 64, got 32"},
      {"halves disagree", crypto::PrivateKeyToBase58(mismatched),
       "invalid private key: public half does not match the seed",
       "invalid private key: public half does not match the seed"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Config rec = NewGeneratedConfig();
    rec.PrivateKey = c.key;
    ASSERT_TRUE(WriteConfigFile(dir / "c.yaml", rec, false));
    Manager m;
    auto st = m.Load(dir / "c.yaml");
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.file_err) << c.name;
    // An empty node ID shows that the failed load installed nothing, although the record was
    // otherwise usable.
    EXPECT_EQ(m.GetNodeID(), "");

    auto mem = m.LoadFromConfig(&rec);
    ASSERT_FALSE(mem) << c.name;
    EXPECT_EQ(mem.error().Message(), c.memory_err) << c.name;
  }
}

TEST(ManagerLoadTest, FileErrors) {
  TempDir dir;
  Manager m;
  // The bracket is never closed, so the parser fails. The message ends in a position and parser
  // detail, so only its start is compared: rfind with position 0 can match nowhere but at the
  // beginning.
  WriteAll(dir / "bad.yaml", "tun: [\n");
  auto st = m.Load(dir / "bad.yaml");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("failed to parse config file: yaml: line", 0), 0u) << st.error().Message();

  ::mkdir((dir / "adir").c_str(), 0755);
  // A directory can be opened for reading, and it is the read that fails, hence "read" and not
  // "open" in the message.
  st = m.Load(dir / "adir");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("failed to read config file: read " + (dir / "adir"), 0), 0u)
      << st.error().Message();

  // A path that cannot name a file is not "missing": the read reports it.
  WriteAll(dir / "plain", "x");
  // "plain" is a regular file used as a folder. If this counted as a missing file, the load would
  // go on to generate a default configuration there.
  st = m.Load(dir / "plain/sub/c.yaml");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to read config file: open " + (dir / "plain/sub/c.yaml") + ": not a directory");

  // No folder can be made inside /proc.
  st = m.Load("/proc/vendral-none/c.yaml");
  // This path really is missing, so the load turns to generating a file and fails at the folder.
  // The message carries both steps, outermost first.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind(
                "failed to generate default config: failed to create config directory: mkdir /proc/vendral-none: ", 0),
            0u)
      << st.error().Message();
}

TEST(ManagerValidateTest, Table) {
  // One edit to an otherwise valid record and the start of the error it must cause, so a rejection
  // can be traced to that edit alone.
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    std::string err;  // empty: loads
  };
  const Case cases[] = {
      {"empty peer ID", [](Config& c) { c.Peers.push_back(PeerConfig{}); },
       "failed to validate config: peer ID cannot be empty"},
      {"prefix length 33",
       [](Config& c) { c.Peers[1].Routes.push_back({"10.0.0.0/33", 0}); },
       "failed to validate config: invalid CIDR format 10.0.0.0/33 for peer peerB: "},
      {"route not CIDR", [](Config& c) { c.Peers[0].Routes[0].CIDR = "10.0.0.1"; },
       "failed to validate config: invalid CIDR format 10.0.0.1 for peer peerA: "},
      {"host bits set are accepted", [](Config& c) { c.Peers[0].Routes[0].CIDR = "10.1.2.3/16"; }, ""},
      {"relay without listen addresses",
       [](Config& c) {
         c.Relay.Enabled = true;
         // The list has to be emptied explicitly, since the default record already carries listen
         // addresses.
         c.Relay.ListenAddrs.clear();
       },
       "failed to validate config: relay enabled but listen_addrs is empty"},
      {"relay listen address of scheme udp",
       [](Config& c) {
         c.Relay.Enabled = true;
         // The acceptable address comes first and the error must name the second, so a check that
         // stopped after the first entry would be noticed.
         c.Relay.ListenAddrs = {"tcp://0.0.0.0:1", "udp://1.2.3.4:1"};
       },
       "failed to validate config: invalid relay listen address \"udp://1.2.3.4:1\": unsupported protocol: udp"},
      {"relay listen addresses unchecked when off", [](Config& c) { c.Relay.ListenAddrs = {"udp://x"}; }, ""},
      {"negative log numbers stay", [](Config& c) { c.Log.MaxSize = -1; }, ""},
      {"tcp port above the range", [](Config& c) { c.Transports.TCP = {true, 65536, true}; },
       "failed to validate config: invalid transports.tcp.port 65536: must be 0-65535 (0: any free port)"},
      {"negative kcp port", [](Config& c) { c.Transports.KCP = {true, -1, false}; },
       "failed to validate config: invalid transports.kcp.port -1: "},
      {"websocket port above the range",
       [](Config& c) {
         // Set field by field so that the section's other defaults, such as its path, stay in
         // place.
         c.Transports.WebSocket.Enabled = true;
         c.Transports.WebSocket.Port = 70000;
       },
       "failed to validate config: invalid transports.websocket.port 70000: "},
      {"ports 0 and 65535",
       [](Config& c) {
         // Both ends of the allowed range on enabled transports: 0 asks for any free port and
         // 65535 is the last valid one, while 65536 is refused above.
         c.Transports.TCP = {true, 0, false};
         c.Transports.KCP = {true, 65535, false};
       },
       ""},
      {"a disabled transport's port is unused", [](Config& c) { c.Transports.TCP = {false, 70000, false}; }, ""},
  };
  for (const auto& c : cases) {
    // A new record and a new manager for each row, so one edit cannot leak into the next.
    Config rec = WithPeers();
    c.edit(rec);
    Manager m;
    auto st = m.LoadFromConfig(&rec);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message().rfind(c.err, 0), 0u) << c.name << ": " << st.error().Message();
    // No TUN section means no configuration at all, so validation must finish before anything is
    // installed.
    EXPECT_FALSE(m.GetTUNConfig()) << c.name << ": a failed load installed a configuration";
  }

  Config rec = WithPeers();
  rec.Peers[0].Routes[0].CIDR = "10.1.2.3/16";
  rec.Log.MaxSize = -1;
  Manager m;
  ASSERT_TRUE(m.LoadFromConfig(&rec));
  EXPECT_EQ(m.GetRoutes()[0].CIDR, "10.1.2.3/16");  // kept exactly as written
  EXPECT_EQ(m.GetLogConfig()->MaxSize, -1);
}

TEST(ManagerLoadTest, LoadFromConfigCopiesAndGeneratesInMemory) {
  Manager m;
  EXPECT_EQ(m.LoadFromConfig(nullptr).error().Message(), "config cannot be nil");

  // Has a node_id but no private key, so the load generates a key pair and the given ID cannot
  // stand, as an ID is always derived from the key.
  auto rec = DecodeJSON(R"({"node_id": "ignored", "tun": {"mtu": 1300}})");
  ASSERT_TRUE(rec);
  // Encoding the record before and after the load compares every encoded field at once, including
  // the key and ID that the load fills in its own copy.
  const std::string before = EncodeJSON(*rec);
  ASSERT_TRUE(m.LoadFromConfig(&*rec));
  EXPECT_EQ(EncodeJSON(*rec), before);  // the caller's record is untouched
  EXPECT_NE(m.GetNodeID(), "ignored");
  EXPECT_FALSE(m.GetNodeID().empty());
  EXPECT_EQ(m.GetTUNConfig()->MTU, 1300);
  auto key = m.GetPrivateKeyBytes();
  ASSERT_TRUE(key);
  EXPECT_EQ(crypto::Base58Encode(std::span<const uint8_t>(*key).subspan(32)), m.GetNodeID());
  // Nothing was written and no path was recorded.
  EXPECT_EQ(m.Reload().error().Message(), "no config path set");
}

// The peer table and the route list treat a repeated ID differently: the table keeps the last
// entry, while the list collects the routes of both. Three routes plus one gives four, yet the
// table holds two peers.
TEST(ManagerLoadTest, DuplicatePeerEntries) {
  Config rec = WithPeers();
  PeerConfig again;
  again.ID = "peerA";
  again.CanRelay = true;
  again.Routes = {{"10.9.0.0/16", 1}};
  rec.Peers.push_back(again);
  Manager m;
  ASSERT_TRUE(m.LoadFromConfig(&rec));
  auto p = m.GetPeerConfig("peerA");
  ASSERT_TRUE(p);
  EXPECT_TRUE((*p)->CanRelay);  // the later entry
  EXPECT_EQ(RoutePeers(m.GetRoutes()),
            (std::vector<std::string>{"10.1.0.0/16@peerA", "10.2.0.0/16@peerA", "10.3.0.0/16@peerB",
                                      "10.9.0.0/16@peerA"}));
  EXPECT_EQ(m.GetAllPeerConfigs().size(), 2u);
}

// A reload that fails leaves everything as the last good load left it.
TEST(ManagerLoadTest, FailedReloadKeepsState) {
  TempDir dir;
  const std::string path = dir / "c.yaml";
  Config rec = WithPeers();
  auto kp = NewKeys();
  // A key fixed in the record keeps the load from generating one and rewriting the file, so the
  // file changes only when the test writes it.
  rec.PrivateKey = crypto::PrivateKeyToBase58(kp.private_key);
  ASSERT_TRUE(WriteConfigFile(path, rec, false));
  Manager m;
  ASSERT_TRUE(m.Load(path));
  const auto routes = m.GetRoutes();

  // A good reload picks up an edit.
  rec.TUN.MTU = 1234;
  ASSERT_TRUE(WriteConfigFile(path, rec, false));
  ASSERT_TRUE(m.Reload());
  EXPECT_EQ(m.GetTUNConfig()->MTU, 1234);

  rec.TUN.MTU = 1111;
  // The valid peer comes before the invalid one, so a load that installed peers while still
  // validating would leave traces. peerB is left out and peerA gets a new route, which would make
  // a partial install visible.
  rec.Peers = {WithPeers().Peers[0], PeerConfig{}};  // an empty ID fails validation
  rec.Peers[0].Routes = {{"10.7.0.0/16", 0}};
  ASSERT_TRUE(WriteConfigFile(path, rec, false));
  ASSERT_FALSE(m.Reload());
  // 1234 comes from the good reload; 1111 would mean that the rejected file had leaked in.
  EXPECT_EQ(m.GetTUNConfig()->MTU, 1234);
  EXPECT_EQ(m.GetRoutes(), routes);
  EXPECT_EQ(m.GetAllPeerConfigs().size(), 2u);
  EXPECT_TRUE(m.GetPeerConfig("peerB"));
}

// Before any load, section getters give no value, lists are empty and the node ID is an empty
// string, while operations that need a record or a path return an error.
TEST(ManagerTest, NothingLoaded) {
  Manager m;
  EXPECT_FALSE(m.GetLogConfig());
  EXPECT_FALSE(m.GetTUNConfig());
  EXPECT_FALSE(m.GetNATConfig());
  EXPECT_FALSE(m.GetUPnPConfig());
  EXPECT_FALSE(m.GetPprofConfig());
  EXPECT_FALSE(m.GetRelayConfig());
  EXPECT_FALSE(m.GetProviderConfig());
  EXPECT_FALSE(m.GetTransportConfig());
  EXPECT_TRUE(m.GetRoutes().empty());
  EXPECT_TRUE(m.GetLocalRoutes().empty());
  EXPECT_TRUE(m.GetAllPeerConfigs().empty());
  EXPECT_EQ(m.GetNodeID(), "");
  EXPECT_EQ(m.GetPrivateKeyBytes().error().Message(), "config not loaded");
  EXPECT_EQ(m.DumpYAML().error().Message(), "no config loaded");
  TempDir dir;
  EXPECT_EQ(m.Save(dir / "x.yaml").error().Message(), "no config loaded");
  EXPECT_EQ(m.Reload().error().Message(), "no config path set");
  EXPECT_EQ(m.GetPeerConfig("p").error().Message(), "peer config not found: p");
  // Must not create a record just to hold the servers, which the empty relay section below
  // confirms.
  m.SetRelayServers({{"tcp://x:1", 0}});  // nothing to change
  EXPECT_FALSE(m.GetRelayConfig());
}

TEST(ManagerTest, DumpYAMLMasksTheKey) {
  Config rec = WithPeers();
  auto kp = NewKeys();
  rec.PrivateKey = crypto::PrivateKeyToBase58(kp.private_key);
  Manager m;
  ASSERT_TRUE(m.LoadFromConfig(&rec));
  auto dump = m.DumpYAML();
  ASSERT_TRUE(dump) << dump.error().Message();
  // Searching the whole text, not just the private_key field, catches the key appearing anywhere
  // in the dump.
  EXPECT_EQ(dump->find(rec.PrivateKey), std::string::npos);
  auto back = DecodeYAML(*dump);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->PrivateKey, kPrivateKeyMask);
  EXPECT_EQ(back->NodeID, m.GetNodeID());
  // Everything else is there as loaded.
  back->PrivateKey = rec.PrivateKey;
  back->NodeID = m.GetNodeID();
  rec.NodeID = m.GetNodeID();
  rec.Log.FilePath = "z2evev.log";  // the log defaults are filled by the load
  EXPECT_EQ(EncodeJSON(*back), EncodeJSON(rec));
}

TEST(ManagerTest, PeerTableAndRoutes) {
  TempDir dir;
  Config rec = WithPeers();
  Manager m;
  ASSERT_TRUE(m.LoadFromConfig(&rec));

  // Each call has one bad argument and one good one, so the error shows which check fired.
  EXPECT_EQ(m.AddPeerConfig("", std::make_shared<PeerConfig>()).error().Message(), "peer ID cannot be empty");
  EXPECT_EQ(m.AddPeerConfig("x", nullptr).error().Message(), "peer config cannot be nil");
  EXPECT_EQ(m.AddRoute("", "p", 1).error().Message(), "CIDR cannot be empty");
  EXPECT_EQ(m.AddRoute("10.0.0.0/8", "", 1).error().Message(), "peer ID cannot be empty");

  // A peer added at run time is in the table, has no routes, and is not saved.
  auto c = std::make_shared<PeerConfig>();
  // The record has a route of its own, so its absence from the list below shows that adding a peer
  // does not derive routes.
  c->ID = "peerC";
  c->Routes = {{"10.5.0.0/16", 0}};
  ASSERT_TRUE(m.AddPeerConfig("peerC", c));
  ASSERT_TRUE(m.GetPeerConfig("peerC"));
  EXPECT_EQ(m.GetAllPeerConfigs().count("peerC"), 1u);
  EXPECT_EQ(RoutePeers(m.GetRoutes()),
            (std::vector<std::string>{"10.1.0.0/16@peerA", "10.2.0.0/16@peerA", "10.3.0.0/16@peerB"}));
  ASSERT_TRUE(m.Save(dir / "saved.yaml"));
  EXPECT_EQ(Mode(dir / "saved.yaml"), 0600u);
  auto saved = DecodeYAML(ReadAll(dir / "saved.yaml"));
  ASSERT_TRUE(saved);
  // Two and not three: a save writes the loaded record, and peerC exists only in the peer table.
  ASSERT_EQ(saved->Peers.size(), 2u);
  EXPECT_FALSE(saved->PrivateKey.empty());  // the file is where the key is kept

  // AddRoute appends without parsing and keeps duplicates.
  ASSERT_TRUE(m.AddRoute("not-a-prefix", "peerA", 3));
  // After the second call the list holds two identical entries besides the three loaded ones;
  // deleting peerA below must remove both of them along with its loaded routes.
  ASSERT_TRUE(m.AddRoute("not-a-prefix", "peerA", 3));

  // Deleting a peer removes its routes and keeps the order of the others; Save still writes it.
  m.DeletePeerConfig("peerA");
  m.DeletePeerConfig("never-there");
  EXPECT_FALSE(m.GetPeerConfig("peerA"));
  EXPECT_EQ(RoutePeers(m.GetRoutes()), (std::vector<std::string>{"10.3.0.0/16@peerB"}));
  ASSERT_TRUE(m.Save(dir / "saved2.yaml"));
  auto saved2 = DecodeYAML(ReadAll(dir / "saved2.yaml"));
  ASSERT_TRUE(saved2);
  EXPECT_EQ(saved2->Peers.size(), 2u);
  // Deleting touches the table and the route list but not the loaded record, so loading this file
  // would bring peerA back.
  EXPECT_EQ(saved2->Peers[0].ID, "peerA");

  // Save does not create folders.
  auto st = m.Save(dir / "missing/c.yaml");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("failed to write config file: open ", 0), 0u) << st.error().Message();
}

// Records handed out are copies or immutable snapshots: nothing a caller does to what it got
// changes what the manager holds.
TEST(ManagerTest, HandedOutRecordsAreCopies) {
  Config rec = WithPeers();
  rec.TUN.LocalRoutes = {{"192.168.1.0/24", 0}};
  rec.Log.Loki.Labels = {{"a", "1"}};
  Manager m;
  ASSERT_TRUE(m.LoadFromConfig(&rec));

  // Each value is changed in a nested list, map or byte, where a shallow copy would still share
  // storage with the manager. The same getters are then called again and must show the loaded
  // contents.
  auto relay = m.GetRelayConfig();
  relay->RelayServers.clear();
  relay->ListenAddrs.push_back("x");
  auto nat = m.GetNATConfig();
  nat->STUNServers.clear();
  auto tun = m.GetTUNConfig();
  tun->LocalRoutes.clear();
  auto log = m.GetLogConfig();
  log->Loki.Labels["b"] = "2";
  log->Outputs.push_back("file");
  auto key = m.GetPrivateKeyBytes();
  (*key)[0] ^= 0xff;
  rec.TUN.MTU = 1;  // the loaded record is a copy of the caller's

  EXPECT_EQ(m.GetRelayConfig()->RelayServers.size(), 1u);
  EXPECT_EQ(m.GetRelayConfig()->ListenAddrs.size(), 2u);
  EXPECT_EQ(m.GetNATConfig()->STUNServers.size(), 8u);
  EXPECT_EQ(m.GetTUNConfig()->LocalRoutes.size(), 1u);
  EXPECT_EQ(m.GetLocalRoutes().size(), 1u);
  EXPECT_EQ(m.GetLogConfig()->Loki.Labels.size(), 1u);
  EXPECT_EQ(m.GetLogConfig()->Outputs.size(), 1u);
  // The caller's first byte was inverted, so a manager that shared its buffer would now return an
  // equal byte.
  EXPECT_NE((*m.GetPrivateKeyBytes())[0], (*key)[0]);
  EXPECT_EQ(m.GetTUNConfig()->MTU, 1500);

  // A peer's routes change by storing a new record, which every later reader sees.
  auto p = m.GetPeerConfig("peerA");
  ASSERT_TRUE(p);
  // The way to change a peer: copy the snapshot, edit the copy, then store it whole. Holders of
  // the old pointer keep a consistent record.
  auto changed = std::make_shared<PeerConfig>(**p);
  changed->Routes = {{"10.8.0.0/16", 0}};
  ASSERT_TRUE(m.AddPeerConfig("peerA", changed));
  EXPECT_EQ((*p)->Routes.size(), 2u);  // the earlier snapshot is unchanged
  EXPECT_EQ(m.GetAllPeerConfigs().at("peerA")->Routes.size(), 1u);
  // Still two routes from peerA and one from peerB, even though peerA's stored record now has a
  // single route.
  EXPECT_EQ(m.GetRoutes().size(), 3u);  // the route list follows the loaded peers only

  // Relay servers replaced at run time, even with an empty list.
  m.SetRelayServers({});
  // The section is still present with an empty list, which is different from having no
  // configuration.
  EXPECT_TRUE(m.GetRelayConfig()->RelayServers.empty());
  m.SetRelayServers({{"tcp://203.0.113.9:18080", 0}});
  TempDir dir;
  ASSERT_TRUE(m.Save(dir / "c.yaml"));
  auto saved = DecodeYAML(ReadAll(dir / "c.yaml"));
  ASSERT_TRUE(saved);
  // Unlike peers added at run time, relay servers are replaced inside the loaded record, so a save
  // includes them.
  ASSERT_EQ(saved->Relay.RelayServers.size(), 1u);
  EXPECT_EQ(saved->Relay.RelayServers[0].Addr, "tcp://203.0.113.9:18080");
}

// Readers and writers on every table at once; the sanitizers catch a race or a freed record.
TEST(ManagerTest, ConcurrentUse) {
  Config rec = WithPeers();
  Manager m;
  ASSERT_TRUE(m.LoadFromConfig(&rec));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Each writer uses its own ID range, such as "dyn0-7" and "dyn1-7", so the two compete for the
  // tables and locks but never for one entry.
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 2000; ++i) {
        auto p = std::make_shared<PeerConfig>();
        // 2000 rounds over 50 IDs use each ID 40 times, which mixes inserts, replacements and
        // deletions of the same entry.
        p->ID = "dyn" + std::to_string(w) + "-" + std::to_string(i % 50);
        // The record is filled in completely before it is added; from then on readers may hold it,
        // so it must not change.
        p->Routes = {{"10.0.0.0/8", i}};
        (void)m.AddPeerConfig(p->ID, p);
        (void)m.AddRoute("10.0.0.0/8", p->ID, i);
        m.SetRelayServers({{"tcp://198.51.100.1:" + std::to_string(i), i}});
        if (i % 3 == 0) m.DeletePeerConfig(p->ID);
        // Loads at rounds 0, 500, 1000 and 1500, so whole installs overlap with the small changes
        // and with the readers.
        if (i % 500 == 0) (void)m.LoadFromConfig(&rec);
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        // Walks a map returned by value, so entries may be deleted meanwhile and the shared
        // pointers still keep each record alive.
        for (const auto& [id, p] : m.GetAllPeerConfigs()) {
          EXPECT_EQ(p->ID, id);
        }
        (void)m.GetRoutes();
        auto relay = m.GetRelayConfig();
        // A load replaces the record whole, so a reader must never find a moment without a
        // configuration.
        EXPECT_TRUE(relay);
        (void)m.GetPrivateKeyBytes();
        (void)m.DumpYAML();
      }
    });
  }
  // Writers are joined first because the readers loop until the flag is set; joining a reader
  // before that would wait forever.
  threads[0].join();
  threads[1].join();
  stop.store(true);
  for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
  // The writers delete only their own "dyn" peers, so peerA must still be there after the repeated
  // loads.
  EXPECT_TRUE(m.GetPeerConfig("peerA"));
}

}  // namespace
}  // namespace vendral::config
