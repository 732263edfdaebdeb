-- requires: constants keys store change
-- Link. KEYS: fsid, request id, now, ino, generation, directory, name, the
-- directory's generation (0: any).
local done = replayed('link')
if done then return done end
local ino, dir, name = KEYS[4], KEYS[6], KEYS[7]
local v, err = read_known(ino, tonumber(KEYS[5]))
if not v then return {-err} end
-- A directory has one name: a second one could make a cycle, or a root
-- whose ".." moves.
if is_dir(tonumber(v[1])) then return {-EPERM} end
err = check_dir(dir, tonumber(KEYS[8]))
if err ~= 0 then return {-err} end
if redis.call('HEXISTS', index_key(dir), name) == 1 then return {-EEXIST} end

add_entry(dir, name, ino)
v[8], v[6], v[14] = tonumber(v[8]) + 1, NOW, NOW_NS
redis.call('HSET', inode_key(ino), 'nlink', v[8], 'ctime', NOW, 'ctime_ns', NOW_NS)
touch(dir)
record('link', 0, ino, v[9])
return stat_reply(ino, v)
