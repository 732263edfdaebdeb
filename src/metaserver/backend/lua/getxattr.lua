-- requires: constants keys store
-- Getxattr. KEYS: fsid, ino, generation, name. Replies {0, value}.
local _, err = read_known(KEYS[2], tonumber(KEYS[3]))
if err then return {-err} end
local key = xattr_key(KEYS[2])
local t = type_of(key)
if t == 'none' then return {-ENODATA} end
if t ~= 'hash' then return {-EIO} end
local value = redis.call('HGET', key, KEYS[4])
if not value then return {-ENODATA} end
return {0, value}
