-- requires: constants keys store change lease
-- MountOpen. KEYS: fsid, request id (unused), now, mount id, lease in
-- milliseconds, host, mount point, pid, version, start time.
local id = KEYS[4]
-- The server draws ids at random: a clash is answered, and it draws again.
if redis.call('EXISTS', mount_key(id)) == 1 then return {-EEXIST} end
redis.call('ZADD', mounts_key(), NOW_MS + tonumber(KEYS[5]), id)
redis.call('HSET', mount_key(id), 'host', KEYS[6], 'mount_point', KEYS[7], 'pid', KEYS[8],
           'version', KEYS[9], 'start_time', KEYS[10], 'renewed_ms', NOW_MS)
return {0}
