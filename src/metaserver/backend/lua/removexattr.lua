-- requires: constants keys store change
-- Removexattr. KEYS: fsid, request id, now, ino, generation, name.
local done = replayed('removexattr')
if done then return done end
local ino, name = KEYS[4], KEYS[6]
local _, err = read_known(ino, tonumber(KEYS[5]))
if err then return {-err} end
local key = xattr_key(ino)
local t = type_of(key)
if t ~= 'hash' and t ~= 'none' then return {-EIO} end
if redis.call('HDEL', key, name) == 0 then return {-ENODATA} end
redis.call('HSET', inode_key(ino), 'ctime', NOW, 'ctime_ns', NOW_NS)
record('removexattr', 0)
return {0}
