/*
 * Supplies the default mux settings and checks a given set field by field, stopping at the first
 * broken rule, so a caller learns of one problem at a time and no value is adjusted.
 */
#include "p2p-vendral/transport/mux/mux.h"

namespace vendral::transport::mux {

using base::Status;
using std::chrono::nanoseconds;

Config DefaultConfig() { return Config{}; }

Status VerifyConfig(const Config& c) {
  if (c.AcceptBacklog <= 0) return base::Fail("backlog must be positive");
  if (c.PingBacklog <= 0) return base::Fail("ping backlog must be positive");
  // With keep-alive off the interval is not looked at, so zero passes.
  if (c.EnableKeepAlive && c.KeepAliveInterval <= nanoseconds::zero())
    return base::Fail("keep-alive interval must be positive");
  if (c.MeasureRTTInterval <= nanoseconds::zero()) return base::Fail("measure-rtt interval must be positive");
  // Zero passes here, unlike the intervals above.
  if (c.ConnectionWriteTimeout < nanoseconds::zero()) return base::Fail("connection write timeout must not be negative");
  if (c.MaxIncomingStreams <= 0) return base::Fail("max incoming streams must be positive");
  if (c.InitialStreamWindowSize < 256 * 1024) return base::Fail("InitialStreamWindowSize must be at least 256k");
  // Equal sizes pass: 262144 for both is the smallest accepted pair.
  if (c.MaxStreamWindowSize < c.InitialStreamWindowSize)
    return base::Fail("MaxStreamWindowSize must be larger than the InitialStreamWindowSize");
  if (c.MaxMessageSize < 1024) return base::Fail("MaxMessageSize must be greater than a kilobyte");
  // BufReader::Ready can gather no more bytes than its buffer holds.
  if (c.ReadBufSize < kHeaderSize) return base::Fail("ReadBufSize must hold a frame header");
  return {};
}

}  // namespace vendral::transport::mux
