#include "proto/wire.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zelkfs {
namespace wire {
namespace {

TEST(WireTest, LimitsAreTheInt32Range) {
  EXPECT_EQ(2147483647u, kMaxFileSize);
  EXPECT_EQ(2147483647u, kMaxIno);
  EXPECT_EQ(2147483647, kMaxCookie);
  EXPECT_EQ(2147483647u, kMaxGeneration);
  EXPECT_EQ(1u, kRootIno);
}

// Each case: a conversion to the wire, the value, the result and the field.
TEST(WireTest, ToWire) {
  struct Case {
    std::string name;
    int (*convert)(uint64_t, int32_t*);
    uint64_t value;
    int result;
    int32_t field;
  };
  auto ino = [](uint64_t v, int32_t* out) { return to_wire_ino(v, out); };
  auto size = [](uint64_t v, int32_t* out) { return to_wire_size(v, out); };
  auto generation = [](uint64_t v, int32_t* out) {
    return v > UINT32_MAX ? -EINVAL : to_wire_generation(static_cast<Generation>(v), out);
  };
  const std::vector<Case> cases = {
      {"root ino", ino, 1, 0, 1},
      {"ino 0 names nothing", ino, 0, -EINVAL, -1},
      {"largest ino", ino, 2147483647, 0, 2147483647},
      {"ino past int32", ino, 2147483648u, -EINVAL, -1},
      {"ino of 64 bits", ino, 1ull << 40, -EINVAL, -1},
      {"empty file", size, 0, 0, 0},
      {"largest file", size, 2147483647, 0, 2147483647},
      {"one byte too many", size, 2147483648u, -EFBIG, -1},
      {"size that wraps to a small int32", size, (1ull << 32) + 5, -EFBIG, -1},
      {"any generation", generation, 0, 0, 0},
      {"largest generation", generation, 2147483647, 0, 2147483647},
      {"generation past int32", generation, 2147483648u, -EINVAL, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t field = -1;
    EXPECT_EQ(c.result, c.convert(c.value, &field));
    EXPECT_EQ(c.field, field);
  }
}

TEST(WireTest, CookieToWire) {
  int32_t field = -1;
  EXPECT_EQ(0, to_wire_cookie(kStartCookie, &field));
  EXPECT_EQ(0, field);
  EXPECT_EQ(0, to_wire_cookie(kMaxCookie, &field));
  EXPECT_EQ(2147483647, field);
  field = -1;
  EXPECT_EQ(-EINVAL, to_wire_cookie(-1, &field));
  EXPECT_EQ(-EINVAL, to_wire_cookie(kMaxCookie + 1, &field));
  EXPECT_EQ(-1, field);
}

TEST(WireTest, FromWire) {
  Ino ino = 7;
  EXPECT_EQ(0, from_wire_ino(2147483647, &ino));
  EXPECT_EQ(2147483647u, ino);
  EXPECT_EQ(-EIO, from_wire_ino(0, &ino));
  EXPECT_EQ(-EIO, from_wire_ino(-5, &ino));
  EXPECT_EQ(2147483647u, ino);

  Size size = 7;
  EXPECT_EQ(0, from_wire_size(0, &size));
  EXPECT_EQ(0u, size);
  EXPECT_EQ(-EIO, from_wire_size(-1, &size));
  EXPECT_EQ(0u, size);

  Cookie cookie = 7;
  EXPECT_EQ(0, from_wire_cookie(3, &cookie));
  EXPECT_EQ(3, cookie);
  EXPECT_EQ(-EIO, from_wire_cookie(-1, &cookie));

  Generation generation = 7;
  EXPECT_EQ(0, from_wire_generation(12, &generation));
  EXPECT_EQ(12u, generation);
  EXPECT_EQ(-EIO, from_wire_generation(INT32_MIN, &generation));
  EXPECT_EQ(12u, generation);
}

TEST(WireTest, FitsInFile) {
  EXPECT_TRUE(fits_in_file(0, 0));
  EXPECT_TRUE(fits_in_file(0, kMaxFileSize));
  EXPECT_TRUE(fits_in_file(kMaxFileSize, 0));
  EXPECT_TRUE(fits_in_file(kMaxFileSize - 10, 10));
  EXPECT_FALSE(fits_in_file(kMaxFileSize - 10, 11));
  EXPECT_FALSE(fits_in_file(kMaxFileSize + 1, 0));
  // No wrap-around: a huge length does not come back under the limit.
  EXPECT_FALSE(fits_in_file(10, UINT64_MAX - 5));
}

}  // namespace
}  // namespace wire
}  // namespace zelkfs
