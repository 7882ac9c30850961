/*
 * Checks the peer authentication manager and its in-memory key store, with libsodium as an
 * independent second reckoning of the MAC. A key goes in under a node ID, the manager issues a
 * token for that ID, and the token, whole or altered, goes back to Authenticate. Where a fake
 * clock is used, a token ages only when a test advances a clock. Refusals are compared by exact
 * message text, so rewording an error breaks these tests.
 */
#include "p2p-vendral/auth/auth.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <thread>

namespace vendral::auth {
namespace {

using std::chrono::seconds;

const std::vector<uint8_t> kKey = {1, 2, 3, 4, 5, 6, 7, 8};

// Members are initialised in declaration order and mgr is built from store and clock, so it must
// stay last. Store and manager share the same keys: what goes in through one is seen through the
// other.
struct Fixture {
  base::FakeClock clock;
  std::shared_ptr<MemoryPSKStore> store = MemoryPSKStore::NewMemoryPSKStore();
  std::shared_ptr<Manager> mgr = Manager::NewManager(store, clock);
};

// Turns either outcome into one string, so a failing comparison prints the actual refusal. It asks
// whether the result holds a value, not what the bool in it says.
std::string Err(const base::Result<bool>& r) { return r ? "accepted" : r.error().Message(); }

TEST(Auth, FreshTokenPassesAndCarriesItsLayout) {
  Fixture f;
  ASSERT_TRUE(f.mgr->AddPeer("nodeA", kKey));
  auto tok = f.mgr->GenerateToken("nodeA");
  ASSERT_TRUE(tok);
  ASSERT_EQ(tok->size(), kTokenSize);
  uint64_t issued = 0;
  // Gathers the bytes most significant first: each pass shifts the sum left by 8 bits and puts the
  // next byte below it, so 0x01, 0x02 would give 0x0102.
  for (int i = 0; i < 8; ++i) issued = issued << 8 | (*tok)[static_cast<size_t>(i)];
  EXPECT_EQ(issued, 1'700'000'000u);  // the fake clock's wall time, big-endian

  // The MAC is HMAC-SHA256(key, node ID || time || nonce), computed here independently.
  uint8_t mac[32];
  crypto_auth_hmacsha256_state st;
  // The streaming calls take a key of any length; the one-shot libsodium function wants exactly 32
  // bytes, and this key has 8.
  crypto_auth_hmacsha256_init(&st, kKey.data(), kKey.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const uint8_t*>("nodeA"), 5);
  // 8 bytes of time and 32 of nonce make 40; the MAC fills the last 32, giving 72 in all.
  crypto_auth_hmacsha256_update(&st, tok->data(), 40);
  crypto_auth_hmacsha256_final(&st, mac);
  EXPECT_TRUE(std::equal(mac, mac + 32, tok->begin() + 40));

  EXPECT_EQ(Err(f.mgr->Authenticate("nodeA", *tok)), "accepted");
  EXPECT_EQ(Err(f.mgr->Authenticate("nodeA", *tok)), "accepted");  // no replay record
  auto longer = *tok;
  // Makes a token of 72 + 28 = 100 bytes. The extra bytes take no part in the MAC, so it must
  // still pass.
  longer.resize(kTokenSize + 28, 0xEE);
  EXPECT_EQ(Err(f.mgr->Authenticate("nodeA", longer)), "accepted");

  auto tok2 = f.mgr->GenerateToken("nodeA");
  // The clock has not moved, so bytes 0 to 7 agree in both tokens; only the nonce range is
  // compared.
  EXPECT_FALSE(std::equal(tok->begin() + 8, tok->begin() + 40, tok2->begin() + 8));  // fresh nonce
}

// Inputs with more than one fault show which check answers first: node ID, minimum length, key
// lookup, full length, then time. Seven bytes for an unknown node report the length, while 40
// bytes get as far as the lookup.
TEST(Auth, RefusalsInCheckOrder) {
  Fixture f;
  ASSERT_TRUE(f.mgr->AddPeer("known", kKey));
  const auto valid = *f.mgr->GenerateToken("known");
  struct Case {
    std::string name, node;
    std::vector<uint8_t> token;
    std::string err;
  } cases[] = {
      {"empty node ID", "", valid, "peer ID cannot be empty"},
      {"7 bytes, unknown node", "unknown", std::vector<uint8_t>(7), "token too short"},
      {"40 bytes, unknown node", "unknown", std::vector<uint8_t>(40),
       "failed to get PSK: PSK not found for peer unknown"},
      {"40 bytes, known node", "known", std::vector<uint8_t>(40), "invalid token length"},
      {"71 bytes, known node", "known", std::vector<uint8_t>(valid.begin(), valid.end() - 1), "invalid token length"},
      {"zero time", "known", std::vector<uint8_t>(72), "token expired or invalid timestamp"},
  };
  // The all-zero token also has a wrong MAC, so its expected message shows that the time is judged
  // before the MAC.
  for (const auto& c : cases) EXPECT_EQ(Err(f.mgr->Authenticate(c.node, c.token)), c.err) << c.name;

  auto g = f.mgr->GenerateToken("unknown");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Message(), "failed to get PSK: PSK not found for peer unknown");
  EXPECT_EQ(f.mgr->GenerateToken("").error().Message(), "peer ID cannot be empty");
}

// The window is inclusive: exactly 300 s either way passes, 301 s fails.
TEST(Auth, TimeWindow) {
  for (int64_t skew : {-301, -300, -1, 0, 1, 300, 301}) {
    SCOPED_TRACE(skew);
    base::FakeClock issuer_clock, checker_clock;
    // Issuer and checker share one store, so the key added through the issuer is found by the
    // checker and their clocks are the only difference.
    auto store = MemoryPSKStore::NewMemoryPSKStore();
    auto issuer = Manager::NewManager(store, issuer_clock);
    auto checker = Manager::NewManager(store, checker_clock);
    ASSERT_TRUE(issuer->AddPeer("n", kKey));
    // Positive skew: the token is that old; negative: it comes from that far in the future.
    (skew >= 0 ? checker_clock : issuer_clock).Advance(seconds(skew >= 0 ? skew : -skew));
    auto tok = *issuer->GenerateToken("n");
    EXPECT_EQ(Err(checker->Authenticate("n", tok)),
              std::abs(skew) <= 300 ? "accepted" : "token expired or invalid timestamp");
  }
}

// The third time is the fake clock's 1'700'000'000 with the top bit set. It lies exactly 2^63
// seconds away, a difference whose signed 64-bit form cannot be negated without overflow.
TEST(Auth, TimesFarOutsideTheWindowDoNotWrapIn) {
  Fixture f;
  ASSERT_TRUE(f.mgr->AddPeer("n", kKey));
  for (uint64_t t : {uint64_t{0x8000'0000'0000'0000}, ~uint64_t{0}, uint64_t{0x8000'0000'6553'F100}}) {
    std::vector<uint8_t> tok(72, 0);
    // Writes the time big-endian: i = 0 takes the top byte (shift 56), i = 7 the lowest (shift 0).
    // The MAC stays zero, so a time wrongly let through would show up as a different message.
    for (int i = 0; i < 8; ++i) tok[static_cast<size_t>(i)] = static_cast<uint8_t>(t >> (56 - 8 * i));
    EXPECT_EQ(Err(f.mgr->Authenticate("n", tok)), "token expired or invalid timestamp") << t;
  }
}

TEST(Auth, AnyChangedByteFailsTheMAC) {
  Fixture f;
  ASSERT_TRUE(f.mgr->AddPeer("nodeA", kKey));
  ASSERT_TRUE(f.mgr->AddPeer("nodeB", kKey));  // same key, other node
  const auto tok = *f.mgr->GenerateToken("nodeA");
  // Both nodes hold the same key, so this refusal can only come from the node ID being part of the
  // MAC input.
  EXPECT_EQ(Err(f.mgr->Authenticate("nodeB", tok)), "HMAC verification failed");
  // Byte 7 is the low byte of the time: flipping its lowest bit stays within the window.
  for (size_t i = 7; i < kTokenSize; ++i) {
    // Each pass alters a fresh copy, so exactly one bit differs. Bytes higher up in the time are
    // left out: a flip in byte 5 moves it by 65,536 seconds, and the time check would answer
    // instead.
    auto bad = tok;
    bad[i] ^= 0x01;
    EXPECT_EQ(Err(f.mgr->Authenticate("nodeA", bad)), "HMAC verification failed") << "byte " << i;
  }
  // Another key for the same node ID.
  ASSERT_TRUE(f.mgr->AddPeer("nodeA", std::vector<uint8_t>{9, 9, 9}));
  // Adding a peer that already exists replaces its key, so tokens made under the old one stop
  // verifying.
  EXPECT_EQ(Err(f.mgr->Authenticate("nodeA", tok)), "HMAC verification failed");
}

// Changing the vector passed to Set, or the one returned by Get, must not reach the stored key.
TEST(Auth, StoreKeepsItsOwnCopies) {
  auto store = MemoryPSKStore::NewMemoryPSKStore();
  std::vector<uint8_t> key = kKey;
  ASSERT_TRUE(store->Set("n", key));
  key[0] = 0xFF;
  auto got = store->Get("n");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, kKey);
  (*got)[1] = 0xFF;
  EXPECT_EQ(*store->Get("n"), kKey);
}

TEST(Auth, StoreAndManagerOperations) {
  Fixture f;
  // The calls in the table run in order while the array is being built, before any row is checked.
  // The assertions after the loop rely on the keys those rows leave behind.
  auto& s = *f.store;
  struct Case {
    std::string name;
    base::Status st;
    std::string err;
  } cases[] = {
      {"store set, empty ID", s.Set("", kKey), "peer ID cannot be empty"},
      {"store set, empty key", s.Set("n", {}), "PSK cannot be empty"},
      {"store delete, empty ID", s.Delete(""), "peer ID cannot be empty"},
      {"store delete, absent", s.Delete("absent"), ""},
      {"store base64", s.SetFromBase64("b64", "AQID"), ""},
      {"store bad base64", s.SetFromBase64("b64x", "AQI"), "failed to decode base64 PSK: illegal base64 data at input byte 0"},
      {"add, empty ID", f.mgr->AddPeer("", kKey), "peer ID cannot be empty"},
      {"add, empty key", f.mgr->AddPeer("n", {}), "PSK cannot be empty"},
      {"remove, empty ID", f.mgr->RemovePeer(""), "peer ID cannot be empty"},
      {"hex first", f.mgr->AddPeerFromBase64("hex", "00ff"), ""},
      {"then base64", f.mgr->AddPeerFromBase64("b64m", "AQID"), ""},
      {"neither", f.mgr->AddPeerFromBase64("bad", "!!!!"), "failed to decode PSK: illegal base64 data at input byte 0"},
      {"from text, empty ID", f.mgr->AddPeerFromBase64("", "00ff"), "peer ID cannot be empty"},
      {"empty text decodes to an empty key", f.mgr->AddPeerFromBase64("e", ""), "PSK cannot be empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.st ? "" : c.st.error().Message(), c.err) << c.name;

  // "00ff" is also valid base64 and would decode to D3 47 DF; two bytes here prove that hex is
  // tried first.
  EXPECT_EQ(*f.mgr->GetPSK("hex"), (std::vector<uint8_t>{0x00, 0xFF}));
  EXPECT_EQ(*f.mgr->GetPSK("b64m"), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(*s.Get("b64"), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(f.mgr->GetPSK("").error().Message(), "peer ID cannot be empty");
  EXPECT_EQ(s.Get("").error().Message(), "peer ID cannot be empty");

  EXPECT_TRUE(f.mgr->IsValidPeer("hex"));
  EXPECT_FALSE(f.mgr->IsValidPeer(""));
  EXPECT_FALSE(f.mgr->IsValidPeer("absent"));
  auto ids = s.List();
  // Sorted because the test relies on no particular order from List. The refused rows ("n",
  // "b64x", "bad", "e") must have left nothing behind.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"b64", "b64m", "hex"}));
  ASSERT_TRUE(f.mgr->RemovePeer("hex"));
  EXPECT_FALSE(f.mgr->IsValidPeer("hex"));
  EXPECT_EQ(f.mgr->GetPSK("hex").error().Message(), "PSK not found for peer hex");
}

// Tokens are made and checked from many threads while keys come and go.
TEST(Auth, ConcurrentUse) {
  auto store = MemoryPSKStore::NewMemoryPSKStore();
  auto mgr = Manager::NewManager(store);
  ASSERT_TRUE(mgr->AddPeer("stable", kKey));
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  // Adds and removes sixteen recurring IDs but never "stable", so the workers' 4 x 500 rounds must
  // all succeed.
  std::thread churn([&] {
    for (int i = 0; !stop.load(); ++i) {
      const std::string id = "churn" + std::to_string(i % 16);
      (void)mgr->AddPeer(id, kKey);
      (void)mgr->RemovePeer(id);
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto tok = mgr->GenerateToken("stable");
        if (!tok || !mgr->Authenticate("stable", *tok)) failures++;
      }
    });
  }
  for (auto& t : workers) t.join();
  // The workers are joined first, so the churn lasts as long as they do; stop must be set before
  // joining churn, or that join would never return.
  stop = true;
  churn.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vendral::auth
