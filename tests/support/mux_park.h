// A multiplexer session pair over a given connection pair, checked the way an idle peer link
// lives: both readers park (no thread left in "mux-reader" or "mux-service"), wake for a stream's
// bytes both ways and pings, park again, and a close of the connection under a parked session
// ends it.
// Needs vendral_mux; the only sessions of the test's process should be these two.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/net.h"
#include "p2p-vendral/transport/mux/mux.h"
#include "tests/support/eventually.h"
#include "tests/support/threads.h"

namespace vendral::testsupport {

// Each side opens a stream to the other and gets its bytes echoed back.
inline void EchoBothWays(const transport::mux::SessionPtr& a, const transport::mux::SessionPtr& b,
                         const std::string& text) {
  for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
    auto out = from->OpenStream();
    ASSERT_TRUE(out);
    ASSERT_TRUE((*out)->Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
    auto in = to->AcceptStream();
    ASSERT_TRUE(in);
    std::string got(text.size(), '\0');
    ASSERT_TRUE(base::ReadFull(**in, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
    ASSERT_TRUE((*in)->Write(std::span(reinterpret_cast<const uint8_t*>(got.data()), got.size())));
    std::string back(text.size(), '\0');
    ASSERT_TRUE(base::ReadFull(**out, std::span(reinterpret_cast<uint8_t*>(back.data()), back.size())));
    EXPECT_EQ(back, text);
    (void)(*out)->Close();
    (void)(*in)->Close();
  }
}

inline bool MuxTasksParked() { return ThreadsNamed("mux-reader") == 0 && ThreadsNamed("mux-service") == 0; }

// `server_conn` is asked for once the client session has started (a kcp listener has a session
// only once the first bytes came).
inline void ExpectMuxSessionParksAndWakes(base::ConnPtr client_conn,
                                          const std::function<base::ConnPtr()>& server_conn) {
  namespace mux = transport::mux;
  using namespace std::chrono_literals;
  ASSERT_NE(base::AsReadReadiness(*client_conn), nullptr) << client_conn->Network() << " offers no readiness";
  mux::Config cfg = mux::DefaultConfig();
  auto c = mux::Session::Client(client_conn, cfg);
  ASSERT_TRUE(c);
  base::ConnPtr sc = server_conn();
  ASSERT_NE(sc, nullptr);
  ASSERT_NE(base::AsReadReadiness(*sc), nullptr) << sc->Network() << " offers no readiness";
  auto s = mux::Session::Server(sc, cfg);
  ASSERT_TRUE(s);
  // The start-up round trip went out and came back on both sides, then both park.
  ASSERT_TRUE(Eventually([&] { return (*c)->RTT() > 0ns && (*s)->RTT() > 0ns; }));
  ASSERT_TRUE(Eventually(MuxTasksParked)) << ThreadNames();

  for (int round = 0; round < 2; ++round) {
    EchoBothWays(*c, *s, std::string(3000 + round * 70000, static_cast<char>('a' + round)));
    auto rtt = (*s)->Ping();
    ASSERT_TRUE(rtt) << rtt.error().Message();
    ASSERT_TRUE(Eventually(MuxTasksParked)) << ThreadNames();
  }
  // The connection closed under a parked session brings its reader back to the end (a kcp
  // session's peer is never told of a close, so the close is made here).
  (void)sc->Close();
  EXPECT_TRUE((*s)->WaitClosed(10s));
  EXPECT_TRUE((*c)->Close());
}

inline void ExpectMuxSessionParksAndWakes(base::ConnPtr client_conn, base::ConnPtr server_conn) {
  ExpectMuxSessionParksAndWakes(std::move(client_conn), [&] { return server_conn; });
}

}  // namespace vendral::testsupport
