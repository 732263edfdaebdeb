/*
 * Runs the limits, conversions and field accessors of wire.h on plain values and on FlushRequest
 * and InodeStat messages, with no server involved. Integers are tried at the edges of their range,
 * and several refusals are followed by a look at the output variable, which must still hold its
 * earlier value. Sizes and times are written to a message and read back from the same one, so both
 * the clamped old field and the exact added field are seen. An old peer is imitated by leaving
 * unset the added field whose presence the getter tests.
 */
#include "proto/wire.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "meta.pb.h"

namespace zelkfs {
namespace wire {
namespace {

// The expected numbers are written out, so changing a constant in wire.h fails here instead of
// being compared with itself.
TEST(WireTest, Limits) {
  EXPECT_EQ(9223372036854775807u, kMaxFileSize);
  EXPECT_EQ(2147483647u, kMaxNarrowFileSize);
  EXPECT_EQ(2147483647u, kMaxIno);
  EXPECT_EQ(2147483647, kMaxCookie);
  EXPECT_EQ(2147483647u, kMaxGeneration);
  EXPECT_EQ(1u, kRootIno);
}

// Each case: a conversion to the wire, the value, the result and the field.
TEST(WireTest, ToWire) {
  struct Case {
    std::string name;
    // Both kinds of number fit one table because the value is passed as 64 bits; the lambdas below
    // capture nothing and so convert to this pointer type.
    int (*convert)(uint64_t, int32_t*);
    uint64_t value;
    int result;
    int32_t field;
  };
  auto ino = [](uint64_t v, int32_t* out) { return to_wire_ino(v, out); };
  auto generation = [](uint64_t v, int32_t* out) {
    // Generation has 32 bits, so the range is tested before the cast: 4294967296 would otherwise
    // become 0, which is the valid "any generation".
    return v > UINT32_MAX ? -EINVAL : to_wire_generation(static_cast<Generation>(v), out);
  };
  const std::vector<Case> cases = {
      {"root ino", ino, 1, 0, 1},
      {"ino 0 names nothing", ino, 0, -EINVAL, -1},
      {"largest ino", ino, 2147483647, 0, 2147483647},
      {"ino past int32", ino, 2147483648u, -EINVAL, -1},
      {"ino of 64 bits", ino, 1ull << 40, -EINVAL, -1},
      {"any generation", generation, 0, 0, 0},
      {"largest generation", generation, 2147483647, 0, 2147483647},
      {"generation past int32", generation, 2147483648u, -EINVAL, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No row converts successfully to -1, so finding it afterwards shows that a refused conversion
    // did not write the field.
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
  // The successful call above left 2147483647 here; resetting it lets the last check detect a
  // write by either refused call.
  field = -1;
  EXPECT_EQ(-EINVAL, to_wire_cookie(-1, &field));
  // Cookie is 64 bits wide, so the sum is 2147483648 and does not overflow before the call.
  EXPECT_EQ(-EINVAL, to_wire_cookie(kMaxCookie + 1, &field));
  EXPECT_EQ(-1, field);
}

TEST(WireTest, FromWire) {
  Ino ino = 7;
  EXPECT_EQ(0, from_wire_ino(2147483647, &ino));
  EXPECT_EQ(2147483647u, ino);
  EXPECT_EQ(-EIO, from_wire_ino(0, &ino));
  EXPECT_EQ(-EIO, from_wire_ino(-5, &ino));
  // Still the number from the first call: neither refusal touched it.
  EXPECT_EQ(2147483647u, ino);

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
  // The offset alone is past the limit. The comparison of offsets must come first, since limit -
  // offset would wrap to a huge unsigned number and accept the length.
  EXPECT_FALSE(fits_in_file(kMaxFileSize + 1, 0));
  // No wrap-around: a huge length does not come back under the limit.
  EXPECT_FALSE(fits_in_file(10, UINT64_MAX - 5));
  // The limit is inclusive: 2147483646 + 1 ends exactly on 2147483647, while one byte more is
  // refused.
  EXPECT_TRUE(fits_in_file(kMaxNarrowFileSize - 1, 1, kMaxNarrowFileSize));
  EXPECT_FALSE(fits_in_file(kMaxNarrowFileSize, 1, kMaxNarrowFileSize));
}

// A size goes out in both fields, the int32 one clamped; what comes in is
// the added field when set, else the old one.
TEST(WireTest, SizesInBothFields) {
  struct Case {
    Size size;
    int32_t narrow;
  };
  // The rows lie on both sides of the int32 edge. A plain cast would cut 2^32 + 5 down to 5;
  // clamping gives 2147483647.
  for (const Case& c : std::vector<Case>{{0, 0},
                                         {2147483647, 2147483647},
                                         {2147483648u, 2147483647},
                                         {(1ull << 32) + 5, 2147483647},
                                         {kMaxFileSize, 2147483647}}) {
    FlushRequest request;
    ASSERT_EQ(0, set_size(&request, c.size));
    EXPECT_EQ(c.narrow, request.size());
    Size back = 0;
    ASSERT_EQ(0, get_size(request, &back));
    EXPECT_EQ(c.size, back);
  }
  FlushRequest request;
  // The size is tested before either field is set, so the refused message must stay without
  // size64.
  EXPECT_EQ(-EFBIG, set_size(&request, kMaxFileSize + 1));
  EXPECT_FALSE(request.has_size64());

  // From an old peer: the int32 field alone; a negative size is refused.
  InodeStat old;
  old.set_size(12);
  Size size = 7;
  EXPECT_EQ(0, get_size(old, &size));
  EXPECT_EQ(12u, size);
  EXPECT_FALSE(has_wide_fields(old));
  old.set_size(-1);
  EXPECT_EQ(-EIO, get_size(old, &size));
  EXPECT_EQ(12u, size);
  // size_of has no way to report an error, so the -1 that get_size refuses with -EIO reads as 0
  // here.
  EXPECT_EQ(0u, size_of(old));
}

// Times go out with nanoseconds and clamped seconds; from an old peer they
// are whole seconds.
TEST(WireTest, TimesInBothFields) {
  struct Case {
    timespec t;
    int32_t narrow;
  };
  // The second row is one nanosecond before the epoch: second -1 plus 999999999 nanoseconds. The
  // last two have seconds below and above the int32 range, so their old fields hold the nearest
  // bound.
  for (const Case& c : std::vector<Case>{{{0, 0}, 0},
                                         {{-1, 999999999}, -1},
                                         {{-2208988800ll, 5}, INT32_MIN},
                                         {{4102444800ll, 123456789}, INT32_MAX}}) {
    SCOPED_TRACE(c.t.tv_sec);
    InodeStat stat;
    set_atime(&stat, c.t);
    set_mtime(&stat, c.t);
    set_ctime(&stat, c.t);
    EXPECT_EQ(c.narrow, stat.atime());
    EXPECT_EQ(c.narrow, stat.mtime());
    EXPECT_EQ(c.narrow, stat.ctime());
    for (const timespec& back : {get_atime(stat), get_mtime(stat), get_ctime(stat)}) {
      // The exact seconds return even where the old field was clamped, because the getters prefer
      // the added field once it is set.
      EXPECT_EQ(c.t.tv_sec, back.tv_sec);
      EXPECT_EQ(c.t.tv_nsec, back.tv_nsec);
    }
  }
  InodeStat old;
  old.set_mtime(-77);
  old.set_mtime_nsec(5);  // without mtime_sec: not the added fields
  EXPECT_EQ(-77, get_mtime(old).tv_sec);
  EXPECT_EQ(0, get_mtime(old).tv_nsec);
  EXPECT_FALSE(valid_time({0, 1000000000}));
  EXPECT_FALSE(valid_time({0, -1}));
  // Only the nanoseconds decide; negative seconds are ordinary times before 1970.
  EXPECT_TRUE(valid_time({-1, 999999999}));
}

}  // namespace
}  // namespace wire
}  // namespace zelkfs
