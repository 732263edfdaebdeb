-- requires: constants keys store
-- Lookup. KEYS: fsid, parent, name, the parent's generation (0: any).
-- Replies stat_reply of the named inode with its number of entries.
if tonumber(KEYS[4]) ~= 0 then
  local _, err = read_known(KEYS[2], tonumber(KEYS[4]))
  if err then return {-err} end
end
local index = index_key(KEYS[2])
local t = type_of(index)
if t == 'none' then return {-ENOENT} end
if t ~= 'hash' then return {-EIO} end
local ino = redis.call('HGET', index, KEYS[3])
if not ino then return {-ENOENT} end
local v = read_inode(ino)
if not v then return {-EIO} end
local entries = 0
if type_of(index_key(ino)) == 'hash' then entries = redis.call('HLEN', index_key(ino)) end
return stat_reply(ino, v, entries)
