-- requires: constants keys store change lease
-- CreateInode. KEYS: fsid, request id, now, parent, name, mode, uid, gid,
-- link target, the parent's generation (0: any), device number (kept for
-- character and block special files), the id of a mount for which the new
-- file is open (empty: none; -ESTALE when its lease has expired).
local done = replayed('create')
if done then return done end
local parent, name, mode, mount = KEYS[4], KEYS[5], tonumber(KEYS[6]), KEYS[12]
if mount ~= '' and not lease_alive(mount) then return {-ESTALE} end
local err = check_dir(parent, tonumber(KEYS[10]))
if err ~= 0 then return {-err} end
if redis.call('HEXISTS', index_key(parent), name) == 1 then return {-EEXIST} end
local bitmap = bitmap_key()
local t = type_of(bitmap)
if t == 'none' then return {-ENODEV} end
if t ~= 'string' then return {-EIO} end
-- Every number below byte `bitmap_hint` of the bitmap is taken, so the
-- search for a free one starts there instead of at the start: its cost does
-- not grow with the number of inodes.
local hint = tonumber(redis.call('HGET', inode_key(1), 'bitmap_hint')) or 0
local ino = redis.call('BITPOS', bitmap, 0, hint)
if ino < 1 then return {-EIO} end
if ino > INT32_MAX then return {-ENOSPC} end
-- Never a generation that an earlier inode of this filesystem had, however
-- many inodes are made within one second.
local last = tonumber(redis.call('HGET', inode_key(1), 'last_generation')) or 0
local generation = math.max(NOW, last + 1)
if generation > INT32_MAX then return {-EOVERFLOW} end

local kind = bit.band(mode, S_IFMT)
local parent_subdirs
if kind == S_IFDIR then parent_subdirs = subdirs(parent) end
redis.call('SETBIT', bitmap, ino, 1)
local v = {mode, KEYS[7], KEYS[8], 0, NOW, NOW, NOW, 1, generation, false, 0, false, NOW_NS,
           NOW_NS, NOW_NS, false, false}
if kind == S_IFLNK then v[10] = KEYS[9] end
-- A new regular file's object is never one that a removed file with the
-- same number may still upload to.
if kind == S_IFREG then v[12] = ino .. '.' .. generation end
if kind == S_IFCHR or kind == S_IFBLK then v[16] = KEYS[11] end
if kind == S_IFDIR then v[F_SUBDIRS] = 0 end
local fields = {}
for i = 1, F_SUBDIRS do
  if v[i] then
    table.insert(fields, STAT_FIELDS[i])
    table.insert(fields, v[i])
  end
end
local key = inode_key(ino)
-- Whatever an earlier inode of this number left behind goes first.
redis.call('DEL', key, list_key(ino), index_key(ino), xattr_key(ino), open_key(ino),
           locks_key(ino))
redis.call('HSET', key, unpack(fields))
if mount ~= '' then
  redis.call('HSET', open_key(ino), mount, 1)
  redis.call('SADD', held_key(mount), ino)
end
if kind == S_IFDIR then
  redis.call('ZADD', list_key(ino), 1, ino .. ' .', 2, parent .. ' ..')
  redis.call('HSET', index_key(ino), '.', ino, '..', parent)
  add_subdirs(parent, parent_subdirs, 1)
end
add_entry(parent, name, ino)
touch(parent)
redis.call('HSET', inode_key(1), 'last_generation', generation,
           'bitmap_hint', math.floor(ino / 8))
record('create', 0, ino, generation)
return stat_reply(ino, v)
