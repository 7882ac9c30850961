// Room left on the disk's file system. Uploads stop short of a floor of free space, so that a
// member cannot fill the owner's drive (and with it everything else the machine writes).
#pragma once

#include <cstdint>

#include "base/error.h"

namespace netdisk::api {

struct Room {
  int64_t free = 0;   // bytes an unprivileged writer may still use
  int64_t floor = 0;  // 5 % of the file system or 1 GiB, whichever is smaller

  // Whether `bytes` more still leave the floor free.
  bool Fits(int64_t bytes) const { return bytes >= 0 && free - bytes >= floor; }
};

// The floor for a file system of `total` bytes.
int64_t FloorFor(int64_t total);

// The room of the file system holding the open file or folder `fd`.
base::Result<Room> RoomOf(int fd);

}  // namespace netdisk::api
