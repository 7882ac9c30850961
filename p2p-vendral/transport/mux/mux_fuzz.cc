// libFuzzer entry for the multiplexer's frame reader: a server session reads the input as the
// frames a client sent (headers, window updates, pings, go-aways, data for any stream), then
// the end of the connection. It must end the session cleanly, whatever the frames say.
#include <cstdlib>

#include "p2p-vendral/transport/mux/mux.h"
#include "tests/fuzz/bytes_conn.h"

using namespace vendral;
namespace mux = vendral::transport::mux;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto conn = std::make_shared<fuzz::BytesConn>(std::span<const uint8_t>(data, size));
  auto cfg = mux::DefaultConfig();
  cfg.EnableKeepAlive = false;
  cfg.LogOutput = [](std::string_view) {};
  auto s = mux::Session::Server(conn, cfg);
  if (!s) std::abort();
  // Streams the input opened are taken and read until the session's end fails them.
  uint8_t buf[4096];
  base::Context ctx = base::Background();
  while (!(*s)->IsClosed()) {
    auto st = (*s)->AcceptStream(ctx);
    if (!st) break;
    while ((*st)->Read(buf)) {
    }
  }
  if (!(*s)->WaitClosed(std::chrono::seconds(10))) std::abort();
  (void)(*s)->Close();
  return 0;
}
