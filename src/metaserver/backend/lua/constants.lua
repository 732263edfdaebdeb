-- The numbers the store's scripts share with the C++ side (backend.cc):
-- errno values, file type bits, the Setattr mask bits of
-- proto/setattr_mask.h and the store's limits. The build reads every
-- "local NAME = NUMBER" line of this file into a table that backend.cc
-- checks against the C++ values at compile time, so the two cannot drift.

local ENOENT = 2
local EIO = 5
local EEXIST = 17
local ENODEV = 19
local ENOTDIR = 20
local EISDIR = 21
local EINVAL = 22
local ENOSPC = 28
local ENOTEMPTY = 39
local ESTALE = 116
local EOVERFLOW = 75
local EPERM = 1
local ENODATA = 61
local EBUSY = 16

local S_IFMT = 61440
local S_IFDIR = 16384
local S_IFREG = 32768
local S_IFLNK = 40960
local S_IFCHR = 8192
local S_IFBLK = 24576

local SET_MODE = 1
local SET_UID = 2
local SET_GID = 4
local SET_SIZE = 8
local SET_ATIME = 16
local SET_MTIME = 32
local SET_ATIME_NOW = 128
local SET_MTIME_NOW = 256

-- Setxattr's flags, and how much one inode's extended attributes hold.
local XATTR_CREATE = 1
local XATTR_REPLACE = 2
local MAX_XATTRS = 1024
local MAX_XATTR_BYTES = 1048576

-- Most entries one Readdir answers, and with attributes.
local PAGE = 1001
local STATS_PAGE = 128
-- Most entries one AdminEntries answers.
local ADMIN_PAGE = 1000
-- Longest link target the server takes, in bytes.
local MAX_TARGET = 4095
local INT32_MAX = 2147483647

-- How long a request's recorded outcome is kept, in seconds: well beyond
-- the time within which a client retries a call.
local REQUEST_TTL = 600
-- Levels walked up from a rename's destination to make sure that a
-- directory is not moved below itself; far beyond any path the kernel can
-- send.
local MAX_DEPTH = 10000
-- Levels one script walks up: about a millisecond of Redis's time. A deeper
-- walk goes on in further scripts, between which other requests run.
local WALK_STEP = 256
-- Cookies above which a directory's entries are numbered anew, and how many
-- entries each addition numbers (see compact_step in store.lua).
local COMPACT_FROM = 1073741824
local COMPACT_BATCH = 256
-- Keys one step of Mkfs's erasing looks at.
local SCAN_BATCH = 1000

-- Locks: the types of fcntl(2), the kinds of LockRequest, and how many
-- owners one file's locks may have and ranges one owner may hold.
local F_RDLCK = 0
local F_WRLCK = 1
local F_UNLCK = 2
local EAGAIN = 11
local ENOLCK = 37
local MAX_LOCK_OWNERS = 1024
local MAX_LOCK_RANGES = 1024
-- Expired leases one script ends at most.
local LEASE_SWEEP = 16
