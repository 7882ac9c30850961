// The node of a daemon over the real controller: what the facade builds when no other
// factory was installed.
#pragma once

#include "p2p-vendral/v2adiza/daemon.h"

namespace vendral::v2adiza {

NodeFactory ControllerNodeFactory();

}  // namespace vendral::v2adiza
