// The cloud schema's generated messages and stub, under one short name for this package.
#pragma once

#include "tamselcloud/api/peer/service/v1/peer.grpc.pb.h"
#include "tamselcloud/api/peer/service/v1/peer.pb.h"

namespace saascli {
namespace pb = ::peer::service::v1;
using PeerStub = pb::Peer::StubInterface;
}  // namespace saascli
