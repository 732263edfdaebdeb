-- requires: constants keys store change
-- Setxattr. KEYS: fsid, request id, now, ino, generation, name, value,
-- flags (0, XATTR_CREATE or XATTR_REPLACE).
local done = replayed('setxattr')
if done then return done end
local ino, name, value, flags = KEYS[4], KEYS[6], KEYS[7], tonumber(KEYS[8])
local _, err = read_known(ino, tonumber(KEYS[5]))
if err then return {-err} end
local key = xattr_key(ino)
local t = type_of(key)
if t ~= 'hash' and t ~= 'none' then return {-EIO} end
local old = redis.call('HSTRLEN', key, name)
local exists = redis.call('HEXISTS', key, name) == 1
if flags == XATTR_CREATE and exists then return {-EEXIST} end
if flags == XATTR_REPLACE and not exists then return {-ENODATA} end
-- Bounded per inode, so that one inode cannot fill Redis: the sum of the
-- values' lengths is read value by value, at most MAX_XATTRS of them.
if not exists and redis.call('HLEN', key) >= MAX_XATTRS then return {-ENOSPC} end
local total = #value - old
for _, other in ipairs(redis.call('HKEYS', key)) do
  total = total + redis.call('HSTRLEN', key, other)
end
if total > MAX_XATTR_BYTES then return {-ENOSPC} end

redis.call('HSET', key, name, value)
redis.call('HSET', inode_key(ino), 'ctime', NOW, 'ctime_ns', NOW_NS)
record('setxattr', 0)
return {0}
