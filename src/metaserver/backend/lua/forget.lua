-- requires: constants keys store change
-- Forget. KEYS: fsid, request id, now, ino, generation.
local done = replayed('forget')
if done then return done end
local ino = KEYS[4]
local v, err = read_known(ino, tonumber(KEYS[5]))
if not v then
  if err == ENOENT then return {-EIO} end
  return {-err}
end
if ino == '1' then return {1} end
local nlink = tonumber(v[8])
if nlink ~= 0 then return {nlink} end
local bitmap = bitmap_key()
local t = type_of(bitmap)
if t ~= 'string' and t ~= 'none' then return {-EIO} end

redis.call('DEL', inode_key(ino), list_key(ino), index_key(ino), xattr_key(ino))
redis.call('SETBIT', bitmap, ino, 0)
local hint = tonumber(redis.call('HGET', inode_key(1), 'bitmap_hint')) or 0
if math.floor(ino / 8) < hint then
  redis.call('HSET', inode_key(1), 'bitmap_hint', math.floor(ino / 8))
end
record('forget', 0)
return {0}
