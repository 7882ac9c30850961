// The generated message and service code of the three cloud schemas, with short names for their
// packages. Generated names are protoc's: accessors in lower case (`networkuid()`,
// `eventtype()`), packages as namespaces (`peer::service::v1`).
#pragma once

#include "tamselcloud/api/device/service/v1/device.grpc.pb.h"
#include "tamselcloud/api/device/service/v1/device.pb.h"
#include "tamselcloud/api/peer/service/v1/peer.grpc.pb.h"
#include "tamselcloud/api/peer/service/v1/peer.pb.h"
#include "tamselcloud/api/tag/service/v1/tag.grpc.pb.h"
#include "tamselcloud/api/tag/service/v1/tag.pb.h"

namespace tamselcloud::api {

namespace peerv1 = ::peer::service::v1;
namespace devicev1 = ::device::service::v1;
namespace tagv1 = ::tag::service::v1;

}  // namespace tamselcloud::api
