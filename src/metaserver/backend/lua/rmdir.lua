-- requires: constants keys store change
-- Rmdir. KEYS: fsid, request id, now, directory, name, the directory's
-- generation (0: any).
local done = replayed('rmdir')
if done then return done end
local failed, dir, name, ino, v = removal_target()
if failed then return failed end
local index = index_key(ino)
local t = type_of(index)
if t ~= 'hash' and t ~= 'none' then return {-EIO} end
-- Also the answer for a name that is not a directory: it has no index.
if t == 'none' or redis.call('HLEN', index) ~= 2 then return {-ENOTEMPTY} end

local count = subdirs(dir)
del_entry(dir, name, ino)
redis.call('DEL', list_key(ino), index)
redis.call('HSET', inode_key(ino), 'nlink', tonumber(v[8]) - 1, 'ctime', NOW, 'ctime_ns', NOW_NS)
add_subdirs(dir, count, -1)
touch(dir)
record('rmdir', 0)
return {0}
