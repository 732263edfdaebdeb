// The exit statuses of zelkfs-mkfs, from the results of its steps.
#include "mkfs/mkfs.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace zelkfs
