// Apart from net.cc: the kernel's own TCP header has the segment counters and the pacing rate,
// and the C library's, which net.cc needs, clashes with it.
#include <linux/tcp.h>
#include <sys/socket.h>

#include <cstddef>

#include "base/net.h"

namespace base {

std::optional<SegmentCounters> SocketConn::Segments() {
  struct tcp_info ti {};
  socklen_t len = sizeof(ti);
  // Through the descriptor's own call path: a connection closed meanwhile fails the call
  // instead of handing it a number the system may have given to another socket.
  auto got = pfd_.DoRead([&](int fd) -> ssize_t { return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len); });
  if (!got || len < offsetof(struct tcp_info, tcpi_data_segs_out) + sizeof(ti.tcpi_data_segs_out)) return std::nullopt;
  // The receiver reports each segment it got twice (a D-SACK): a retransmission whose first copy
  // had arrived after all. Kernels before 5.0 do not fill the field; their count stays 0.
  // Each is reported once, in one acknowledgement, and not every report is counted here: on a
  // path that reorders, an acknowledgement held back arrives behind a later one, and the
  // timestamp check (PAWS) discards it whole, its D-SACK with it; a receiver working through its
  // backlog sends one acknowledgement, with one D-SACK, for several copies it got twice. With a
  // quarter of the packets held 10 ms, the count missed 17 % of the resends the receiver had got
  // twice, up to 57 % in a run: so the count is marked as a part (LossMeter).
  const bool dsack = len >= offsetof(struct tcp_info, tcpi_dsack_dups) + sizeof(ti.tcpi_dsack_dups);
  const bool min_rtt = len >= offsetof(struct tcp_info, tcpi_min_rtt) + sizeof(ti.tcpi_min_rtt);
  SegmentCounters out{ti.tcpi_data_segs_out,
                      ti.tcpi_total_retrans,
                      ti.tcpi_retransmits,
                      dsack ? ti.tcpi_dsack_dups : 0u,
                      std::chrono::microseconds(ti.tcpi_rtt),
                      std::chrono::microseconds(ti.tcpi_rttvar),
                      std::chrono::microseconds(min_rtt ? ti.tcpi_min_rtt : 0u),
                      /*spurious_in_part=*/dsack};
  // The kernel's busy time counts the time limited by the peer's window and by the send buffer
  // as well: what is left is the time the path itself set the pace (kernels since 4.10).
  if (len >= offsetof(struct tcp_info, tcpi_sndbuf_limited) + sizeof(ti.tcpi_sndbuf_limited)) {
    const uint64_t elsewhere = ti.tcpi_rwnd_limited + ti.tcpi_sndbuf_limited;
    out.delivered = ti.tcpi_bytes_acked;
    out.path_limited = std::chrono::microseconds(ti.tcpi_busy_time > elsewhere ? ti.tcpi_busy_time - elsewhere : 0);
    out.app_limited = ti.tcpi_delivery_rate_app_limited != 0;
  }
  return out;
}

std::optional<uint64_t> SocketConn::PacingRate() {
  struct tcp_info ti {};
  socklen_t len = sizeof(ti);
  auto got = pfd_.DoRead([&](int fd) -> ssize_t { return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len); });
  if (!got || len < offsetof(struct tcp_info, tcpi_pacing_rate) + sizeof(ti.tcpi_pacing_rate)) return std::nullopt;
  // All ones until the first round trip was measured: no rate yet.
  if (ti.tcpi_pacing_rate == 0 || ti.tcpi_pacing_rate == ~uint64_t{0}) return std::nullopt;
  return ti.tcpi_pacing_rate;
}

}  // namespace base
