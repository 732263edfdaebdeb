-- requires: constants keys store change lease
-- Open of a mount with a lease. KEYS: fsid, request id, now, ino,
-- generation, mount id. Counts the open for the mount and answers the
-- attributes; -ESTALE when the lease has expired.
local done = replayed('open')
if done then return done end
local ino, id = KEYS[4], KEYS[6]
local v, err = read_known(ino, tonumber(KEYS[5]))
if not v then return {-err} end
if not lease_alive(id) then return {-ESTALE} end
redis.call('HINCRBY', open_key(ino), id, 1)
redis.call('SADD', held_key(id), ino)
record('open', 0, ino, v[9])
return stat_reply(ino, v)
