/*
 * Runs one table of failures through Map and compares the status and the whole JSON body of the
 * reply. The rows mix bare sentinels, detailed and wrapped ones, errors that carry fields, errno
 * failures and plain errors. Text added by Wrap or Detail must reach the client for the mapped
 * failures, while the two permission rows and the lookalike must give a 500 that hides their
 * message.
 */
#include "netdisk/internal/api/errors.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "netdisk/internal/task/task.h"

namespace netdisk::api {
namespace {

using J = nlohmann::ordered_json;

TEST(Map, OneMappingForEveryFailure) {
  struct Case {
    base::Error err;
    int status;
    // ordered_json keeps its keys as a sequence and compares them that way, so a row also fixes
    // the order of the fields: error comes first, then want before got.
    J body;
  };
  const std::vector<Case> cases = {
      {ErrEscapes, 400, J{{"error", "path escapes netdisk root"}}},
      {Detail(ErrInvalid, "cannot move a directory into itself"), 400,
       J{{"error", "invalid argument: cannot move a directory into itself"}}},
      {base::Wrap(Detail(task::ErrInvalidTask, "size must not be negative: -1"), "create"), 400,
       J{{"error", "create: invalid task: size must not be negative: -1"}}},
      {ErrNotFound, 404, J{{"error", "not found"}}},
      {task::ErrTaskNotFound, 404, J{{"error", "task not found"}}},
      {ErrExists, 409, J{{"error", "target already exists"}}},
      {ErrIsDir, 400, J{{"error", "target is a directory"}}},
      {ErrOffsetBeyond, 416, J{{"error", "offset beyond end of file"}}},
      {ChunkLenError(2097152, 2097153), 400,
       J{{"error", "chunk length mismatch: want 2097152 got 2097153"}, {"want", 2097152}, {"got", 2097153}}},
      {MissingError({1, 4, 7}), 409, J{{"error", "missing chunks: 1,4,7"}, {"missing", {1, 4, 7}}}},
      {StateError("paused"), 409, J{{"error", "task is paused"}, {"state", "paused"}}},
      {GoneError(), 409, J{{"error", "source file changed"}, {"state", "gone"}}},
      {LedgerMismatchError(10, 8), 409,
       J{{"error", "task accounting inconsistent: size 10 but doneBytes 8"}, {"want", 10}, {"got", 8}}},
      {base::Wrap(base::Error::FromErrno(ENOTDIR, "open a.txt: not a directory"), "read dir"), 400,
       J{{"error", "read dir: open a.txt: not a directory"}}},
      {base::Error::FromErrno(ENAMETOOLONG, "lstat nnn: file name too long"), 400,
       J{{"error", "lstat nnn: file name too long"}}},
      {base::Error::FromErrno(EACCES, "open /srv/data/files/x: permission denied"), 500, J{{"error", "internal error"}}},
      {base::Error("open /srv/data/files/x: permission denied"), 500, J{{"error", "internal error"}}},
      // A plain error that happens to read like a record is not one.
      {base::Error("task is paused"), 500, J{{"error", "internal error"}}},
  };
  for (const auto& c : cases) {
    auto m = Map(c.err, "GET", "/api/x");
    // EXPECT lets the loop go on after a mismatch, and the streamed message tells which row
    // failed.
    EXPECT_EQ(m.status, c.status) << c.err.Message();
    EXPECT_EQ(m.body, c.body) << c.err.Message();
  }
}

}  // namespace
}  // namespace netdisk::api
