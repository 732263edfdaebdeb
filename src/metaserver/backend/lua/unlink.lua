-- requires: constants keys store change
-- Unlink. KEYS: fsid, request id, now, directory, name, the directory's
-- generation (0: any).
local done = replayed('unlink')
if done then return done end
local failed, dir, name, ino, v = removal_target()
if failed then return failed end
-- A directory goes with Rmdir only, which checks that it is empty: unlinked,
-- everything below it would be cut off from the tree. The kernel asks for
-- no such thing, but a client whose view of the name is stale may.
if is_dir(tonumber(v[1])) then return {-EISDIR} end
del_entry(dir, name, ino)
redis.call('HSET', inode_key(ino), 'nlink', tonumber(v[8]) - 1, 'ctime', NOW, 'ctime_ns', NOW_NS)
touch(dir)
record('unlink', 0)
return {0}
