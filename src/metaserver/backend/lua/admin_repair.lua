-- requires: constants keys store change lease
-- AdminRepair. KEYS: fsid, request id (unused), now, kind, ino, generation,
-- dir, name, expect, value. Applies one repair of zelkfs-admin only while
-- the store holds what its check saw: ESTALE otherwise, nothing changed.
-- The repairs of counts and entries need a filesystem no live mount uses
-- (EBUSY): a check beside a mount may have seen a change half-way, and a
-- count made from it would be wrong. Answers {result} or, for 'remove' of
-- a regular file, {0, its object}.
local kind, ino, generation = KEYS[4], KEYS[5], tonumber(KEYS[6]) or 0
local dir, name, expect, value = KEYS[7], KEYS[8], KEYS[9], KEYS[10]

local function record_of(n)
  local v = read_inode(n)
  if not v then return nil end
  if generation ~= 0 and tonumber(v[9]) ~= generation then return nil end
  return v
end

-- A field of ino's record, compared as stored ('' when absent).
local function set_field(field)
  if not record_of(ino) then return {-ESTALE} end
  local now = redis.call('HGET', inode_key(ino), field) or ''
  if now ~= expect then return {-ESTALE} end
  redis.call('HSET', inode_key(ino), field, value)
  return {0}
end

if kind == 'allocate' then
  if type_of(inode_key(ino)) ~= 'hash' or redis.call('GETBIT', bitmap_key(), ino) == 1 then
    return {-ESTALE}
  end
  redis.call('SETBIT', bitmap_key(), ino, 1)
  return {0}
elseif kind == 'free' then
  if ino == '1' or type_of(inode_key(ino)) ~= 'none' or
     redis.call('GETBIT', bitmap_key(), ino) == 0 then
    return {-ESTALE}
  end
  redis.call('SETBIT', bitmap_key(), ino, 0)
  return {0}
elseif kind == 'remove' then
  local v = record_of(ino)
  if ino == '1' or not v or tonumber(v[8]) ~= 0 or held_open(ino) then return {-ESTALE} end
  local released = {}
  remove_if_unheld(ino, released)
  return with_names(0, released)
end

if redis.call('ZCOUNT', mounts_key(), '(' .. NOW_MS, '+inf') > 0 then return {-EBUSY} end
if kind == 'nlink' then
  return set_field('nlink')
elseif kind == 'subdirs' then
  return set_field('subdirs')
elseif kind == 'drop_entry' then
  local key = entries_key(dir)
  if not redis.call('ZSCORE', key, ino .. ' ' .. name) then return {-ESTALE} end
  redis.call('ZREM', key, ino .. ' ' .. name)
  if redis.call('HGET', index_key(dir), name) == ino then redis.call('HDEL', index_key(dir), name) end
  return {0}
elseif kind == 'parent' then
  if not record_of(ino) or redis.call('HGET', index_key(ino), '..') ~= expect then
    return {-ESTALE}
  end
  local key = entries_key(ino)
  redis.call('ZREM', key, expect .. ' ..')
  redis.call('ZADD', key, 2, value .. ' ..')
  redis.call('HSET', index_key(ino), '..', value)
  return {0}
end
return {-EINVAL}
