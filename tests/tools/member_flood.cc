// A member flooding the daemon it is a member of, for bench/flood.sh. It makes a key of its own,
// prints "member: NODE_ID" (the script makes the daemon trust that ID and route ADDR to it) and
// dials the daemon's tcp listener until the link handshake is accepted. Then, by CASE:
//   dup_streams  one session, a data stream, then COUNT duplicate data streams, each with a packet
//   sessions     COUNT sessions (the daemon serves at most 8 of one member), a data stream each
//   icmp         COUNT echo requests of distinct identifiers to LAN host DST, one session
//   udp          COUNT datagrams from distinct source ports to DST
//   tcp          COUNT SYNs from distinct source ports to DST (a LAN address nobody answers)
// Prints "flooding: ..." once all is sent, holds everything for HOLD seconds, then ends.
//
//   vendral_member_flood HOST:PORT DAEMON_ID ADDR CASE [COUNT=1000] [DST] [HOLD=8]
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/endian.h"
#include "base/net.h"
#include "p2p-vendral/auth/auth.h"
#include "p2p-vendral/config/config.h"
#include "p2p-vendral/config/manager.h"
#include "p2p-vendral/connection/link/session.h"
#include "p2p-vendral/connection/link/stream_context.h"
#include "p2p-vendral/connection/wire/handshake.h"
#include "p2p-vendral/gateway/packet.h"
#include "p2p-vendral/logger/logger.h"
#include "shared/keys/keys.h"

using namespace vendral;

namespace {

struct Member {
  std::string id;
  connection::HandshakeEnv env;
};

base::Result<Member> NewMember() {
  auto kp = crypto::GenerateKeyPair();
  if (!kp) return base::Fail(kp.error());
  Member m;
  m.id = crypto::NodeIDFromPublicKey(kp->public_key);
  config::Config c = config::NewConfig();
  c.PrivateKey = crypto::PrivateKeyToBase58(kp->private_key);
  c.NodeID = m.id;
  auto cfg = std::make_shared<config::Manager>();
  if (auto st = cfg->LoadFromConfig(&c); !st) return base::Fail(st.error());
  auto auth = auth::Manager::NewManager(auth::MemoryPSKStore::NewMemoryPSKStore());
  if (auto st = auth->AddPeer(m.id, kp->public_key); !st) return base::Fail(st.error());
  m.env.localNodeID = [id = m.id] { return id; };
  m.env.configManager = [cfg]() -> std::shared_ptr<config::ConfigManager> { return cfg; };
  m.env.authManager = auth;
  // Silent: every refused handshake while the script has yet to trust the key would be a line.
  m.env.log = logger::Logger{};
  return m;
}

base::Result<connection::SessionPtr> Dial(const Member& m, const std::string& addr, const std::string& daemon) {
  auto c = base::DialTCP(base::Background(), addr, std::chrono::seconds(10));
  if (!c) return base::Fail(c.error());
  auto sc = connection::performClientHandshakeWithTimeout(m.env, *c, daemon, "tcp", base::Duration::zero());
  if (!sc) {
    (void)(*c)->Close();
    return base::Fail(sc.error());
  }
  return connection::newSession(base::Background(), *sc, daemon, "tcp", /*isClient=*/true);
}

// A data stream: its kind byte, then length-prefixed packets.
base::Result<transport::mux::StreamPtr> DataStream(const connection::SessionPtr& s) {
  auto st = s->OpenStream();
  if (!st) return st;
  const uint8_t kind = connection::StreamKindData;
  if (auto w = (*st)->Write({&kind, 1}); !w) return base::Fail(w.error());
  return st;
}

base::Status Send(const transport::mux::StreamPtr& st, std::span<const uint8_t> pkt) {
  std::vector<uint8_t> frame(4 + pkt.size());
  base::PutU32(frame.data(), static_cast<uint32_t>(pkt.size()));
  std::memcpy(frame.data() + 4, pkt.data(), pkt.size());
  if (auto w = st->Write(frame); !w) return base::Fail(w.error());
  return base::Ok();
}

uint16_t InetChecksum(std::span<const uint8_t> d) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < d.size(); i += 2) sum += gateway::Be16(&d[i]);
  if (d.size() % 2) sum += uint32_t{d.back()} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The i-th packet of a gateway flood: every one a flow of its own.
std::vector<uint8_t> FlowPacket(const std::string& kind, const gateway::IPv4& src, const gateway::IPv4& dst, int i) {
  const auto n = static_cast<uint16_t>(i);
  const auto port = static_cast<uint16_t>(20000 + i);
  if (kind == "udp") {
    const std::array<uint8_t, 8> payload{};
    return gateway::BuildUDPPacket(src, dst, port, 9, payload);
  }
  if (kind == "icmp") {
    std::array<uint8_t, 16> echo{8};  // echo request, code 0
    gateway::PutBe16(&echo[4], n);    // identifier
    gateway::PutBe16(&echo[6], 1);    // sequence
    gateway::PutBe16(&echo[2], InetChecksum(echo));
    return gateway::BuildIPPacket(src, dst, gateway::kProtoICMP, echo);
  }
  std::array<uint8_t, 20> syn{};
  gateway::PutBe16(&syn[0], port);
  gateway::PutBe16(&syn[2], 80);
  gateway::PutBe32(&syn[4], 1000u * n);
  syn[12] = 5 << 4;  // header length
  syn[13] = 0x02;    // SYN
  gateway::PutBe16(&syn[14], 65535);
  gateway::PutBe16(&syn[16], gateway::TransportChecksum(src, dst, gateway::kProtoTCP, syn));
  return gateway::BuildIPPacket(src, dst, gateway::kProtoTCP, syn);
}

base::Result<gateway::IPv4> ParseIPv4(const std::string& s) {
  unsigned a, b, c, d;
  if (std::sscanf(s.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4 || a > 255 || b > 255 || c > 255 || d > 255)
    return base::Fail(base::Errorf("not an IPv4 address: {}", s));
  return gateway::IPv4{static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c),
                       static_cast<uint8_t>(d)};
}

int Fail(const std::string& what, const base::Error& e) {
  std::fprintf(stderr, "%s\n", fmt::format("{}: {}", what, e).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s HOST:PORT DAEMON_ID ADDR CASE [COUNT] [DST] [HOLD_SECONDS]\n", argv[0]);
    return 2;
  }
  const std::string addr = argv[1], daemon = argv[2], kind = argv[4];
  const int count = argc > 5 ? std::atoi(argv[5]) : 1000;
  const std::string dstText = argc > 6 ? argv[6] : "";
  const int hold = argc > 7 ? std::atoi(argv[7]) : 8;
  if (auto st = crypto::InitSodium(); !st) return Fail("sodium", st.error());
  auto src = ParseIPv4(argv[3]);
  if (!src) return Fail("ADDR", src.error());
  const bool flows = kind == "icmp" || kind == "udp" || kind == "tcp";
  auto dst = ParseIPv4(dstText);
  if (flows && !dst) return Fail("DST", dst.error());
  if (!flows && kind != "dup_streams" && kind != "sessions") {
    std::fprintf(stderr, "unknown case: %s\n", kind.c_str());
    return 2;
  }
  auto m = NewMember();
  if (!m) return Fail("key", m.error());
  std::printf("member: %s\n", m->id.c_str());
  std::fflush(stdout);

  // The script trusts the ID once it has read it: until then the handshake is refused.
  base::Result<connection::SessionPtr> first = base::Fail("not dialled");
  for (int i = 0; i < 300 && !first; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    first = Dial(*m, addr, daemon);
  }
  if (!first) return Fail("dial", first.error());
  std::vector<connection::SessionPtr> sessions{*first};
  auto data = DataStream(*first);
  if (!data) return Fail("data stream", data.error());
  std::vector<transport::mux::StreamPtr> streams{*data};
  // What each duplicate carries: any packet of the member's does.
  const std::vector<uint8_t> ping = FlowPacket("icmp", *src, *src, 0);

  int done = 0;
  base::Status st = base::Ok();
  // A failed step ends the flood (not counted); what it reached is held all the same.
  for (; done < count; ++done) {
    if (kind == "dup_streams") {
      auto s = DataStream(*first);
      if (!s) {
        st = base::Fail(s.error());
        break;
      }
      streams.push_back(*s);
      if (st = Send(*s, ping); !st) break;
    } else if (kind == "sessions") {
      auto s = Dial(*m, addr, daemon);
      if (!s) {
        st = base::Fail(s.error());
        break;
      }
      sessions.push_back(*s);
      if (auto d = DataStream(*s)) streams.push_back(*d);
    } else if (st = Send(*data, FlowPacket(kind, *src, *dst, done)); !st) {
      break;
    }
  }
  if (!st) std::fprintf(stderr, "%s\n", fmt::format("stopped after {}: {}", done, st.error()).c_str());
  std::printf("flooding: %s x %d (%zu sessions, %zu streams)\n", kind.c_str(), done, sessions.size(), streams.size());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(hold));
  int alive = 0;
  for (auto& s : sessions) alive += s->IsActive() ? 1 : 0;
  std::printf("sessions still served at the end: %d of %zu\n", alive, sessions.size());
  for (auto& s : sessions) (void)s->Close();
  return 0;
}
