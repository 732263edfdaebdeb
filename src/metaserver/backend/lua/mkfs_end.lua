-- requires: constants keys
-- Last step of Mkfs, after every other key of the filesystem is gone. KEYS:
-- fsid, now ("SECONDS.NANOSECONDS"), the last generation. A fresh bitmap in which only the
-- never-used number 0 and the root are taken, and the root directory.
local now, ns = string.match(KEYS[2], '^(%-?%d+)%.(%d+)$')
now, ns = tonumber(now), tonumber(ns)
local generation = math.max(now, (tonumber(KEYS[3]) or 0) + 1)
local bitmap, root = bitmap_key(), inode_key(1)
redis.call('DEL', bitmap, root, list_key(1), index_key(1), xattr_key(1))
redis.call('SETBIT', bitmap, 0, 1)
redis.call('SETBIT', bitmap, 1, 1)
redis.call('HSET', root, 'mode', 16877, 'uid', 0, 'gid', 0, 'size', 0, 'atime', now,
           'ctime', now, 'mtime', now, 'atime_ns', ns, 'ctime_ns', ns, 'mtime_ns', ns, 'nlink', 0,
           'generation', generation, 'version', 0, 'subdirs', 0, 'last_generation', generation)
redis.call('ZADD', list_key(1), 1, '1 .', 2, '1 ..')
redis.call('HSET', index_key(1), '.', 1, '..', 1)
return 1
