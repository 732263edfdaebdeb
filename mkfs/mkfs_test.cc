// The exit statuses of zelkfs-mkfs, from the results of its steps.
#include "mkfs/mkfs.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelksds.h"

namespace zelkfs {
namespace {

TEST(MkfsExitStatusTest, NegatedErrnoValues) {
  struct Case {
    int result;
    int status;
  };
  const std::vector<Case> cases = {
      {0, 0},      {-ENOLINK, 1}, {-EINVAL, 234}, {-EEXIST, 239}, {-EACCES, 243},
      {-EIO, 251}, {-1, 255},     {-100000, 255}, {7, 255},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status, exit_status(c.result)) << "result " << c.result;
  }
}

// What Client::_Mkfs may still return, as the errno it stands for.
TEST(MkfsExitStatusTest, PositiveCodesOfTheClient) {
  struct Case {
    int result;
    int error;
  };
  const std::vector<Case> cases = {
      {0, 0},
      {-EEXIST, -EEXIST},
      {ZELK_ERR_EXISTS, -EEXIST},
      {ZELK_ERR_FORBIDDEN, -EACCES},
      {ZELK_ERR_BAD_REQUEST, -EINVAL},
      {ZELK_ERR_INTERNAL, -EIO},
      {ZELK_ERR_UNAVAILABLE, -EAGAIN},
      {14, -EIO},     // gRPC UNAVAILABLE
      {4, -EIO},      // gRPC DEADLINE_EXCEEDED
      {16, -EACCES},  // gRPC UNAUTHENTICATED
      {7, -EACCES},   // gRPC PERMISSION_DENIED
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error, mkfs_errno(c.result)) << "result " << c.result;
  }
  // 409 used to leave the program as 153 (409 mod 256).
  EXPECT_EQ(239, exit_status(mkfs_errno(ZELK_ERR_EXISTS)));
}

}  // namespace
}  // namespace zelkfs
