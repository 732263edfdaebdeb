-- requires: constants keys store change
-- Flush. KEYS: fsid, request id, now, ino, generation, size, keep mtime
-- ("1") or not, the version the change is based on ("": any).
local done = replayed('flush')
if done then return done end
local ino = KEYS[4]
local v, err = read_known(ino, tonumber(KEYS[5]))
if not v then return {-err} end
if KEYS[8] ~= '' and (tonumber(v[11]) or 0) ~= tonumber(KEYS[8]) then return {-ESTALE} end
if KEYS[7] ~= '1' or not v[7] then v[7], v[15] = NOW, NOW_NS end
v[4], v[6], v[14], v[11] = KEYS[6], NOW, NOW_NS, (tonumber(v[11]) or 0) + 1
redis.call('HSET', inode_key(ino), 'size', v[4], 'mtime', v[7], 'mtime_ns', v[15] or 0, 'ctime',
           NOW, 'ctime_ns', NOW_NS, 'version', v[11])
record('flush', 0, ino, v[9])
return stat_reply(ino, v)
