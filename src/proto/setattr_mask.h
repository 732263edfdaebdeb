// The bits of SetattrRequest.mask: which attributes a Setattr applies. They
// are the values of libfuse's FUSE_SET_ATTR_* flags, so the mount daemon can
// pass the kernel's mask on unchanged.
#ifndef ZELKFS_PROTO_SETATTR_MASK_H_
#define ZELKFS_PROTO_SETATTR_MASK_H_

namespace zelkfs {

constexpr int kSetMode = 1;  // permission, set-id and sticky bits
constexpr int kSetUid = 2;
constexpr int kSetGid = 4;
constexpr int kSetSize = 8;
constexpr int kSetAtime = 16;
constexpr int kSetMtime = 32;
constexpr int kSetAtimeNow = 128;  // the access time becomes the server's time
constexpr int kSetMtimeNow = 256;  // the modification time becomes the server's time
// Every bit above; the server ignores all others.
constexpr int kSetAll =
    kSetMode | kSetUid | kSetGid | kSetSize | kSetAtime | kSetMtime | kSetAtimeNow | kSetMtimeNow;

}  // namespace zelkfs

#endif  // ZELKFS_PROTO_SETATTR_MASK_H_
