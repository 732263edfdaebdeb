// The limits of the metadata protocol's fields, and the checked conversions
// between the client's values and the wire's.
//
// Every number in meta.proto is an int32 (only Inode.version is 64 bits),
// while the client holds inode numbers, sizes and cookies in 64-bit types
// as FUSE hands them over. A value crosses between the two in the calls
// below and nowhere else, so that a value the wire cannot carry becomes an
// errno at the crossing instead of a silently cut number further on.
//
// One name per concept, on both sides of the wire:
//   Ino     an inode number (FUSE's node id; meta.proto's `ino`, `new_ino`)
//   Cookie  a listing position (meta.proto's Readdir `offset`, FUSE's `off`)
//   Size    a file's size or a length in bytes (meta.proto's `size`)
//   Generation  the generation of an inode number (meta.proto's `generation`)
// Results follow the tree's convention: 0, or a negated errno value.
#ifndef ZELKFS_PROTO_WIRE_H_
#define ZELKFS_PROTO_WIRE_H_

#include <errno.h>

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

// The largest file the protocol can describe: 2^31 - 1 bytes. A write or a
// truncation beyond it fails with -EFBIG before anything changes.
constexpr Size kMaxFileSize = kMaxField;

// 0 asks for a listing from its start; every entry's cookie is above 0.
constexpr Cookie kStartCookie = 0;
constexpr Cookie kMaxCookie = kMaxField;

// 0 in a request means "any generation"; an inode's own is at least 1.
constexpr Generation kAnyGeneration = 0;
constexpr Generation kMaxGeneration = kMaxField;

// ---- To the wire: -EINVAL (-EFBIG for a size) when the value does not fit.

inline int to_wire_ino(Ino ino, int32_t* out) {
  if (ino == 0 || ino > kMaxIno) return -EINVAL;
  *out = static_cast<int32_t>(ino);
  return 0;
}

inline int to_wire_size(Size size, int32_t* out) {
  if (size > kMaxFileSize) return -EFBIG;
  *out = static_cast<int32_t>(size);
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

inline int from_wire_size(int32_t value, Size* out) {
  if (value < 0) return -EIO;
  *out = static_cast<Size>(value);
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
// offset + length) stays within kMaxFileSize; computed without overflow.
inline bool fits_in_file(Size offset, Size length) {
  return offset <= kMaxFileSize && length <= kMaxFileSize - offset;
}

}  // namespace wire
}  // namespace zelkfs

#endif  // ZELKFS_PROTO_WIRE_H_
