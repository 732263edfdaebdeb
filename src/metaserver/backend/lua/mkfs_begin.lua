-- requires: constants keys
-- First step of Mkfs. KEYS: fsid, force ('1') or not. Removes the root, so
-- that the filesystem answers -ENODEV from here on, and returns the last
-- generation it handed out, so that the new filesystem's generations stay
-- above it. A filesystem that exists is erased only when forced: -EEXIST
-- otherwise, and nothing changes.
local root = inode_key(1)
if KEYS[2] ~= '1' and redis.call('EXISTS', root) == 1 then return -EEXIST end
local last = 0
if redis.call('TYPE', root)['ok'] == 'hash' then
  last = tonumber(redis.call('HGET', root, 'last_generation')) or 0
end
redis.call('DEL', root)
return last
