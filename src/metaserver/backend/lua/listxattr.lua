-- requires: constants keys store
-- Listxattr. KEYS: fsid, ino, generation. Replies {0, name, name, ...}.
local _, err = read_known(KEYS[2], tonumber(KEYS[3]))
if err then return {-err} end
local key = xattr_key(KEYS[2])
local t = type_of(key)
if t == 'none' then return {0} end
if t ~= 'hash' then return {-EIO} end
local out = {0}
for _, name in ipairs(redis.call('HKEYS', key)) do out[#out + 1] = name end
return out
