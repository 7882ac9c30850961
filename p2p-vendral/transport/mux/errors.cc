/*
 * Gives each failure the multiplexer can report one named error with a fixed text, made by
 * base::Sentinel, so code elsewhere can refer to it by name.
 */
#include "p2p-vendral/transport/mux/mux.h"

namespace vendral::transport::mux {

using base::Error;

const Error& ErrInvalidVersion = base::Sentinel("invalid protocol version");
const Error& ErrInvalidMsgType = base::Sentinel("invalid msg type");
const Error& ErrSessionShutdown = base::Sentinel("session shutdown");
const Error& ErrStreamsExhausted = base::Sentinel("streams exhausted");
const Error& ErrDuplicateStream = base::Sentinel("duplicate stream initiated");
const Error& ErrInvalidStreamID = base::Sentinel("invalid stream id parity");
const Error& ErrRecvWindowExceeded = base::Sentinel("recv window exceeded");
const Error& ErrStreamClosed = base::Sentinel("stream closed");
const Error& ErrStreamReset = base::Sentinel("stream reset");
const Error& ErrRemoteGoAway = base::Sentinel("remote end is not accepting connections");
// Core::WriteBatch puts this in place of base::ErrTimeout before calling Exit; other write errors
// go on unchanged.
const Error& ErrConnectionWriteTimeout = base::Sentinel("connection write timeout");
const Error& ErrKeepAliveTimeout = base::Sentinel("keepalive timeout");

}  // namespace vendral::transport::mux
