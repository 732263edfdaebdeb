-- requires: constants keys store change lease
-- MountRenew. KEYS: fsid, request id (unused), now, mount id, lease in
-- milliseconds. Ends expired leases first, the caller's own included:
-- {-ESTALE, ...} then. Answers the objects of the inodes this removed.
local id = KEYS[4]
local released = {}
end_expired_leases(released)
if not redis.call('ZSCORE', mounts_key(), id) then return with_names(-ESTALE, released) end
redis.call('ZADD', mounts_key(), 'XX', NOW_MS + tonumber(KEYS[5]), id)
redis.call('HSET', mount_key(id), 'renewed_ms', NOW_MS)
return with_names(0, released)
