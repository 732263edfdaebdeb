-- The key layout of the store: every key of a filesystem is built here and
-- nowhere else. KEYS[1] of every script is the filesystem's fsid F; N is an
-- inode number in decimal, ID a request id.
--
-- Key               Type        Written by (scripts of this directory)
--   Fields / content
--
-- F:inode_bitmap    string      create, forget, mkfs_end
--   A bit array: bit N set while inode N is allocated; bit 0 always set.
--
-- F:inode:N         hash        create, setattr, flush, link, unlink, rmdir,
--                               rename, forget, mkfs_begin (deletes the root),
--                               mkfs_end
--   mode uid gid size atime ctime mtime nlink generation; version (missing
--   reads 0); symlink (links only); object (regular files made since object
--   names carry the generation); compact_at (a directory whose entries are
--   being numbered anew). size is any decimal up to 2^63 - 1, and the times
--   are seconds since the epoch, negative before it; atime_ns ctime_ns
--   mtime_ns hold their nanoseconds (records written before them lack them:
--   0). rdev: the device of a character or block special file (missing: 0).
--   nlink counts the names of the inode (a live directory 1, the root 0, a
--   removed inode 0); subdirs, a directory's subdirectories, makes a
--   directory's reported link count 2 + subdirs (a directory written before
--   the field existed gets it, counted, when it is first needed: subdirs in
--   store.lua). The root's (N = 1) also holds last_generation (the
--   highest generation handed out), bitmap_hint (every number below this
--   byte of the bitmap is taken) and dir_moves (moves of a directory to
--   another parent).
--
-- F:dirent:N        sorted set  create, link, unlink, rmdir, rename, forget,
--                               readdir (converts a list: entries_key in
--                               store.lua), mkfs_end
--   Directory N's entries: member "INO NAME", score the entry's position
--   cookie ("." 1, ".." 2, then one more than the highest). Directories
--   written before cookies existed are lists, turned into sorted sets by the
--   first script that changes or lists them.
--
-- F:dirent:N:index  hash        create, link, unlink, rmdir, rename, forget,
--                               mkfs_end
--   Entry name -> inode number, "." and ".." included.
--
-- F:xattr:N         hash        setxattr, removexattr, create (deletes what
--                               an earlier inode N left), forget, mkfs_end
--   Inode N's extended attributes: name -> value.
--
-- F:mounts          sorted set  mount_open, mount_renew, mount_close (and
--                               any script that ends an expired lease)
--   The mounts' leases: member the mount id (32 hex digits), score when
--   the lease expires, in milliseconds since the epoch.
--
-- F:mount:ID        hash        mount_open, mount_renew
--   host mount_point pid version start_time renewed_ms of mount ID.
--
-- F:mount:ID:held   set         open, create, lock (ended with the lease)
--   Inode numbers for which mount ID has counted opens or locks.
--
-- F:open:N          hash        open, create, release, forget, and whatever
--                               ends a lease
--   Mount id -> how many opens of inode N that mount has not released.
--
-- F:locks:N         hash        lock, and whatever ends a lease
--   "MOUNT OWNER KIND" -> that owner's locks of inode N (see lock.lua).
--
-- F:request:ID      string      every change script (record in change.lua)
--   The recorded outcome of request ID, "OP RESULT [INO GENERATION]",
--   expiring after REQUEST_TTL seconds.
--
-- Mkfs erases every key above of F (mkfs_erase.lua); is_fs_key tells them
-- from keys of another filesystem whose fsid begins with "F:".

local FS = KEYS[1]

local function inode_key(ino) return FS .. ':inode:' .. ino end
local function list_key(ino) return FS .. ':dirent:' .. ino end
local function index_key(ino) return FS .. ':dirent:' .. ino .. ':index' end
local function bitmap_key() return FS .. ':inode_bitmap' end
local function request_key(id) return FS .. ':request:' .. id end
local function xattr_key(ino) return FS .. ':xattr:' .. ino end
local function mounts_key() return FS .. ':mounts' end
local function mount_key(id) return FS .. ':mount:' .. id end
local function held_key(id) return FS .. ':mount:' .. id .. ':held' end
local function open_key(ino) return FS .. ':open:' .. ino end
local function locks_key(ino) return FS .. ':locks:' .. ino end

-- A usable request id: 1 to 64 characters from '!' to '~' other than ':'
-- (Backend::is_request_id).
local function is_request_id(id)
  return #id >= 1 and #id <= 64 and not string.find(id, '[^!-9;-~]')
end

-- True for one of F's keys above. A key pattern alone cannot tell these
-- apart from keys of another filesystem whose fsid begins with "F:". A
-- request id holds no colon, and every key of another filesystem
-- G = "F:request:..." has one after G, so the request keys of G are never
-- taken for those of F. N is written from a signed 32-bit number, so it may
-- carry a sign.
local function is_fs_key(key)
  if string.sub(key, 1, #FS + 1) ~= FS .. ':' then return false end
  local rest = string.sub(key, #FS + 2)
  if rest == 'inode_bitmap' or rest == 'mounts' then return true end
  local id = string.match(rest, '^request:(.*)$')
  if id then return is_request_id(id) end
  return string.find(rest, '^inode:%-?%d+$') ~= nil or
         string.find(rest, '^dirent:%-?%d+$') ~= nil or
         string.find(rest, '^dirent:%-?%d+:index$') ~= nil or
         string.find(rest, '^xattr:%-?%d+$') ~= nil or
         string.find(rest, '^open:%-?%d+$') ~= nil or
         string.find(rest, '^locks:%-?%d+$') ~= nil or
         string.find(rest, '^mount:%x+$') ~= nil or
         string.find(rest, '^mount:%x+:held$') ~= nil
end

-- A SCAN pattern that matches every key of F (and more: see is_fs_key).
local function fs_key_pattern()
  return (string.gsub(FS, '[%*%?%[%]\\]', '\\%0')) .. ':*'
end
