// Keeps the disk server's admitted sources in step with the network: the own address and the
// members while connected (2 or 4), nobody but the loopback otherwise. Followed on every state
// change and on every member list the cloud pushes.
#pragma once

#include <functional>

#include "internal/app/diskserver/disk_server.h"

namespace pellora::cmd {

// Reads the current network and its members from the published cloud client.
void SyncDiskSources(diskserver::DiskServer& disk, int state);

// Registers the push callback that follows new member lists: the disk's admitted addresses,
// then `routes` (the route synchroniser's kick). `state` reads the application state.
// Unregister before `disk` goes.
void FollowMemberLists(diskserver::DiskServer& disk, std::function<int()> state, std::function<void()> routes = {});
void StopFollowingMemberLists();

}  // namespace pellora::cmd
