-- requires: constants keys store change lease
-- MountClose. KEYS: fsid, request id (unused), now, mount id. Answers the
-- objects of the inodes this removed.
local released = {}
if redis.call('ZSCORE', mounts_key(), KEYS[4]) then end_lease(KEYS[4], released) end
return with_names(0, released)
