-- The key layout of the store: every key of a filesystem is built here and
-- nowhere else. KEYS[1] of every script is the filesystem's fsid F.
--
-- Key (N an inode number  Type        Content                                  Written by
-- in decimal)
-- F:inode_bitmap          string      a bit array: bit N set while inode N is  create, forget,
--                                     allocated; bit 0 always set               mkfs_end
-- F:inode:N               hash        mode uid gid size atime ctime mtime      create, setattr,
--                                     nlink generation; version (missing        flush, link,
--                                     reads 0); symlink (links only); object    unlink, rmdir,
--                                     (regular files made since object names    rename, forget,
--                                     carry the generation); compact_at (while  mkfs_begin,
--                                     a directory's entries are numbered        mkfs_end
--                                     anew). The root's (N = 1) also holds
--                                     last_generation (the highest generation
--                                     handed out), bitmap_hint (every number
--                                     below this byte of the bitmap is taken)
--                                     and dir_moves (moves of a directory to
--                                     another parent)
-- F:dirent:N              sorted set  directory N's entries, member "INO       create, link,
--                                     NAME", score = the entry's position      unlink, rmdir,
--                                     cookie ("." 1, ".." 2, then one more     rename, forget,
--                                     than the highest). Directories written   readdir (list
--                                     before cookies existed are lists, turned  conversion),
--                                     into sorted sets by the first script     mkfs_end
--                                     that changes or lists them
-- F:dirent:N:index        hash        entry name -> inode number, "." and      create, link,
--                                     ".." included                            unlink, rmdir,
--                                                                              rename, forget,
--                                                                              mkfs_end
-- F:request:ID            string      the recorded outcome of request ID       every change
--                                     ("OP RESULT [INO GENERATION]"),          (change.lua)
--                                     expiring after REQUEST_TTL seconds
--
-- Mkfs erases every key above of F (mkfs_erase); is_fs_key tells them from
-- keys of another filesystem whose fsid begins with "F:".

local FS = KEYS[1]

local function inode_key(ino) return FS .. ':inode:' .. ino end
local function list_key(ino) return FS .. ':dirent:' .. ino end
local function index_key(ino) return FS .. ':dirent:' .. ino .. ':index' end
local function bitmap_key() return FS .. ':inode_bitmap' end
local function request_key(id) return FS .. ':request:' .. id end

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
  if rest == 'inode_bitmap' then return true end
  local id = string.match(rest, '^request:(.*)$')
  if id then return is_request_id(id) end
  return string.find(rest, '^inode:%-?%d+$') ~= nil or
         string.find(rest, '^dirent:%-?%d+$') ~= nil or
         string.find(rest, '^dirent:%-?%d+:index$') ~= nil
end

-- A SCAN pattern that matches every key of F (and more: see is_fs_key).
local function fs_key_pattern()
  return (string.gsub(FS, '[%*%?%[%]\\]', '\\%0')) .. ':*'
end
