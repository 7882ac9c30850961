// libFuzzer entry for the framing of a link's streams: the first input byte picks a control
// stream (type byte, then length-prefixed chunks) or a data stream (length-prefixed packets);
// the rest is what the peer sent. The reader must deliver only what fits and end cleanly.
#include <cstdlib>

#include "p2p-vendral/connection/link/stream_context.h"
#include "tests/fuzz/bytes_conn.h"
#include "tests/fuzz/quiet_logs.h"

using namespace vendral;
using namespace vendral::connection;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = vendral::fuzz::QuietLogs();
  (void)quiet;
  static auto pool = buffer::WaitPool::NewWaitPool(64);
  if (size == 0) return 0;
  const StreamKind kind = data[0] % 2 == 0 ? StreamKindControl : StreamKindData;
  auto conn = std::make_shared<fuzz::BytesConn>(std::span<const uint8_t>(data + 1, size - 1));
  auto sc = StreamContext::New(
      base::Background(), conn, nullptr, "peer-f", kind,
      [](const std::string&, types::PacketBuffer b) {
        if (b.len > types::kPacketBufferSize) std::abort();
        pool->Put(b);
        return true;
      },
      StreamDeps{nullptr, pool, nullptr});
  sc->StartTasks();
  if (kind == StreamKindControl) {
    // Drains what the reader delivers until it ends the stream (cancelling its context).
    for (;;) {
      std::optional<bytepool::Buffer> m;
      if (sc->ReadCh()->RecvCtx(sc->Context(), m) != base::ChanStatus::kOk) break;
      if (m->size() < 1 || m->size() > kMaxControlChunkLen + 1) std::abort();
      sc->BufPool().Put(std::move(*m));
    }
  } else {
    base::Context ctx = sc->Context();
    ctx.Wait();
  }
  (void)sc->Close();
  return 0;
}
