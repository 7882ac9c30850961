/*
 * Converts the block counts of fstatvfs into the byte figures that CheckRoom compares.
 */
#include "netdisk/internal/api/room.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>

#include "base/error.h"

namespace netdisk::api {

// At 10 GiB the floor is 512 MiB; from 20 GiB on the 1 GiB cap applies.
int64_t FloorFor(int64_t total) { return std::min<int64_t>(total / 20, int64_t{1} << 30); }

base::Result<Room> RoomOf(int fd) {
  struct statvfs st{};
  if (::fstatvfs(fd, &st) != 0) return base::Fail(base::Errorf("statfs: {}", base::ErrnoText(errno)));
  // f_bavail and f_blocks count in f_frsize units.
  const auto unit = static_cast<int64_t>(st.f_frsize ? st.f_frsize : st.f_bsize);
  return Room{static_cast<int64_t>(st.f_bavail) * unit, FloorFor(static_cast<int64_t>(st.f_blocks) * unit)};
}

}  // namespace netdisk::api
