-- requires: constants keys store change
-- Rename. KEYS: fsid, request id, now, directory, name, new directory, new
-- name, the generations of the two directories (0: any), and for a
-- directory moved below a deep one, the count of directory moves at which
-- the caller found the way up from the new directory to the root free of
-- the moved directory, and that directory ('' and '' before), and '1' to
-- walk the whole way up in this script. Replies {1, where the walk up
-- stopped, the count of moves, the moved directory} when the walk up needs
-- more steps (see rename_walk.lua), and changes nothing then.
local done = replayed('rename')
if done then return done end
local from, name, to, new_name = KEYS[4], KEYS[5], KEYS[6], KEYS[7]
if name == '.' or name == '..' or new_name == '.' or new_name == '..' then return {-EINVAL} end
local err = check_dir(from, tonumber(KEYS[8]))
if err ~= 0 then return {-err} end
err = check_dir(to, tonumber(KEYS[9]))
if err ~= 0 then return {-err} end
local src = redis.call('HGET', index_key(from), name)
if not src then return {-ENOENT} end
if from == to and name == new_name then return {0} end
local sv = read_inode(src)
if not sv then return {-EIO} end
local src_is_dir = is_dir(tonumber(sv[1]))
local old_parent
if src_is_dir then
  if check_dir(src) ~= 0 then return {-EIO} end
  old_parent = redis.call('HGET', index_key(src), '..')
  if not old_parent then return {-ENOENT} end
  -- A directory cannot move below itself: walk up from the destination,
  -- unless the caller did since the last move of a directory.
  local moves = dir_moves()
  if from ~= to and not (KEYS[10] == tostring(moves) and KEYS[11] == src) then
    local whole = KEYS[12] == '1'
    local found, at = walk_up(to, src, whole and MAX_DEPTH or WALK_STEP)
    if found == 'below' then return {-EINVAL} end
    if found == 'broken' or (found == 'more' and whole) then return {-EIO} end
    if found == 'more' then return {1, at, moves, src} end
  end
end
local dst = redis.call('HGET', index_key(to), new_name)
-- Two names of one inode: nothing to do, as rename(2) says.
if dst == src then return {0} end
local dv, dst_is_dir
if dst then
  dv = read_inode(dst)
  if not dv then return {-EEXIST} end
  dst_is_dir = is_dir(tonumber(dv[1]))
  -- As rename(2): a directory replaces only a directory, and a file only
  -- what is not one.
  if src_is_dir and not dst_is_dir then return {-ENOTDIR} end
  if dst_is_dir and not src_is_dir then return {-EISDIR} end
  if dst_is_dir and (type_of(index_key(dst)) ~= 'hash' or
                     redis.call('HLEN', index_key(dst)) ~= 2) then
    return {-ENOTEMPTY}
  end
end

-- The subdirectory counts of the two directories: a directory that moves
-- to another parent leaves one and joins the other; a replaced one leaves.
local from_delta, to_delta = 0, 0
if src_is_dir and from ~= to then from_delta, to_delta = -1, 1 end
if dst and dst_is_dir then to_delta = to_delta - 1 end
local from_count = from_delta ~= 0 and subdirs(from)
local to_count = to_delta ~= 0 and subdirs(to)

if dst then
  del_entry(to, new_name, dst)
  redis.call('HSET', inode_key(dst), 'nlink', tonumber(dv[8]) - 1, 'ctime', NOW, 'ctime_ns',
             NOW_NS)
  -- The replaced directory is unreachable: its "." and ".." go with it.
  if dst_is_dir then redis.call('DEL', list_key(dst), index_key(dst)) end
end
del_entry(from, name, src)
add_entry(to, new_name, src)
redis.call('HSET', inode_key(src), 'ctime', NOW, 'ctime_ns', NOW_NS)
if from_delta ~= 0 then add_subdirs(from, from_count, from_delta) end
if to_delta ~= 0 then add_subdirs(to, to_count, to_delta) end
if src_is_dir and from ~= to then
  redis.call('HINCRBY', inode_key(1), 'dir_moves', 1)
  local key = entries_key(src)
  redis.call('ZREM', key, old_parent .. ' ..')
  redis.call('ZADD', key, 2, to .. ' ..')
  redis.call('HSET', index_key(src), '..', to)
end
touch(from)
if to ~= from then touch(to) end
record('rename', 0)
return {0}
