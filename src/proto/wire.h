// The limits of the metadata protocol's fields, and the checked conversions
// between the client's values and the wire's.
//
// The first version of meta.proto had int32 fields only. Inode numbers,
// cookies and generations still travel as int32, while the client holds
// them in 64-bit types as FUSE hands them over; sizes, times and device
// numbers travel in added 64-bit fields next to the old int32 ones, which
// stay filled (clamped) for old peers. A value crosses between the client's
// types and the wire's in the calls below and nowhere else, so that a value
// the wire cannot carry becomes an errno at the crossing instead of a
// silently cut number further on; server and client read and fill the
// old and new fields of a message with the same calls.
//
// One name per concept, on both sides of the wire:
//   Ino     an inode number (FUSE's node id; meta.proto's `ino`, `new_ino`)
//   Cookie  a listing position (meta.proto's Readdir `offset`, FUSE's `off`)
//   Size    a file's size or a length in bytes (meta.proto's `size64`, and
//           clamped `size`)
//   Generation  the generation of an inode number (meta.proto's `generation`)
//   Time    seconds since the epoch and nanoseconds (`mtime_sec`, `mtime_nsec`)
// Results follow the tree's convention: 0, or a negated errno value.
#ifndef ZELKFS_PROTO_WIRE_H_
#define ZELKFS_PROTO_WIRE_H_

#include <errno.h>
#include <time.h>

#include <cstdint>

namespace zelkfs {
namespace wire {

using Ino = uint64_t;
using Cookie = int64_t;  // off_t, as FUSE and readdir(3) carry it
using Size = uint64_t;
using Generation = uint32_t;

// The largest value of an int32 field.
constexpr int32_t kMaxField = INT32_MAX;

// The root directory; 0 names no inode.
constexpr Ino kRootIno = 1;
constexpr Ino kMaxIno = kMaxField;

// The largest file the protocol can describe: any off_t. A write or a
// truncation beyond the limit in force fails with -EFBIG before anything
// changes; the store may set a lower one (see the client's file cache).
constexpr Size kMaxFileSize = INT64_MAX;
// The largest file a server without `size64` can keep: 2^31 - 1 bytes.
constexpr Size kMaxNarrowFileSize = kMaxField;

// 0 asks for a listing from its start; every entry's cookie is above 0.
constexpr Cookie kStartCookie = 0;
constexpr Cookie kMaxCookie = kMaxField;

// 0 in a request means "any generation"; an inode's own is at least 1.
constexpr Generation kAnyGeneration = 0;
constexpr Generation kMaxGeneration = kMaxField;

constexpr int32_t kMaxNsec = 999999999;

// What fills an old int32 field from a wider value: the nearest value of
// its range.
inline int32_t clamp_to_field(int64_t value) {
  if (value > kMaxField) return kMaxField;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// ---- To the wire: -EINVAL (-EFBIG for a size) when the value does not fit.

inline int to_wire_ino(Ino ino, int32_t* out) {
  if (ino == 0 || ino > kMaxIno) return -EINVAL;
  *out = static_cast<int32_t>(ino);
  return 0;
}

inline int to_wire_cookie(Cookie cookie, int32_t* out) {
  if (cookie < kStartCookie || cookie > kMaxCookie) return -EINVAL;
  *out = static_cast<int32_t>(cookie);
  return 0;
}

inline int to_wire_generation(Generation generation, int32_t* out) {
  if (generation > kMaxGeneration) return -EINVAL;
  *out = static_cast<int32_t>(generation);
  return 0;
}

// ---- From the wire: a value no server sends (a negative size, an inode
// number 0) is a broken reply: -EIO, and *out is left alone.

inline int from_wire_ino(int32_t value, Ino* out) {
  if (value <= 0) return -EIO;
  *out = static_cast<Ino>(value);
  return 0;
}

inline int from_wire_cookie(int32_t value, Cookie* out) {
  if (value < 0) return -EIO;
  *out = value;
  return 0;
}

inline int from_wire_generation(int32_t value, Generation* out) {
  if (value < 0) return -EIO;
  *out = static_cast<Generation>(value);
  return 0;
}

// Whether a write of `length` bytes at `offset` (or a truncation to
// offset + length) stays within `limit`; computed without overflow.
inline bool fits_in_file(Size offset, Size length, Size limit = kMaxFileSize) {
  return offset <= limit && length <= limit - offset;
}

// ---- Sizes and times of messages, old fields and new ones together. Each
// takes any generated message with the fields named (InodeStat, and
// FlushRequest for the size), so that this header needs none of them.

// Sets the size of a message with `size` (int32) and `size64` fields.
template <typename Message>
int set_size(Message* m, Size size) {
  if (size > kMaxFileSize) return -EFBIG;
  m->set_size64(static_cast<int64_t>(size));
  m->set_size(clamp_to_field(static_cast<int64_t>(size)));
  return 0;
}

// The size a message carries: `size64` when set, else `size`. -EIO for a
// negative one, which no peer sends as a size (and *out is left alone).
template <typename Message>
int get_size(const Message& m, Size* out) {
  const int64_t size = m.has_size64() ? m.size64() : m.size();
  if (size < 0) return -EIO;
  *out = static_cast<Size>(size);
  return 0;
}

// The size of attributes; 0 for a negative one, which no server sends.
template <typename Stat>
Size size_of(const Stat& stat) {
  Size size = 0;
  return get_size(stat, &size) == 0 ? size : 0;
}

// Whether the peer that filled these attributes knows the added fields.
template <typename Stat>
bool has_wide_fields(const Stat& stat) {
  return stat.has_size64();
}

// A nanosecond part is 0 to 999,999,999; a time is usable when its
// nanoseconds are.
inline bool valid_nsec(int64_t nsec) { return nsec >= 0 && nsec <= kMaxNsec; }
inline bool valid_time(const timespec& t) { return valid_nsec(t.tv_nsec); }

template <typename Stat>
void set_atime(Stat* s, const timespec& t) {
  s->set_atime_sec(t.tv_sec);
  s->set_atime_nsec(static_cast<int32_t>(t.tv_nsec));
  s->set_atime(clamp_to_field(t.tv_sec));
}
template <typename Stat>
void set_mtime(Stat* s, const timespec& t) {
  s->set_mtime_sec(t.tv_sec);
  s->set_mtime_nsec(static_cast<int32_t>(t.tv_nsec));
  s->set_mtime(clamp_to_field(t.tv_sec));
}
template <typename Stat>
void set_ctime(Stat* s, const timespec& t) {
  s->set_ctime_sec(t.tv_sec);
  s->set_ctime_nsec(static_cast<int32_t>(t.tv_nsec));
  s->set_ctime(clamp_to_field(t.tv_sec));
}

// The times of attributes: the added fields when set, else the whole
// seconds of the old ones. Nanoseconds outside their range (which no
// server sends) read as 0.
inline timespec make_time(bool wide, int64_t sec, int32_t nsec, int32_t narrow) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(wide ? sec : narrow);
  t.tv_nsec = wide && valid_nsec(nsec) ? nsec : 0;
  return t;
}
template <typename Stat>
timespec get_atime(const Stat& s) {
  return make_time(s.has_atime_sec(), s.atime_sec(), s.atime_nsec(), s.atime());
}
template <typename Stat>
timespec get_mtime(const Stat& s) {
  return make_time(s.has_mtime_sec(), s.mtime_sec(), s.mtime_nsec(), s.mtime());
}
template <typename Stat>
timespec get_ctime(const Stat& s) {
  return make_time(s.has_ctime_sec(), s.ctime_sec(), s.ctime_nsec(), s.ctime());
}

}  // namespace wire
}  // namespace zelkfs

#endif  // ZELKFS_PROTO_WIRE_H_
