-- What every script of an operation on a filesystem shares (all but those
-- of Mkfs), after constants.lua and keys.lua. Refuses, before anything
-- else, a filesystem whose root does not exist.
--
-- Replies: a table whose first element is the result (0, a count, or a
-- negated errno value); attributes follow a 0 as in stat_reply.

local function type_of(key) return redis.call('TYPE', key)['ok'] end
local function is_dir(mode) return bit.band(mode, S_IFMT) == S_IFDIR end

-- A filesystem exists from its Mkfs on; nothing is read or written in
-- another one.
if redis.call('EXISTS', inode_key(1)) == 0 then return {-ENODEV} end

-- The fields of an inode record that a reply carries, in reply order (see
-- keys.lua). Sizes and seconds are kept as the decimal text they came in,
-- never turned into a Lua number and back: a number is a double here, and
-- would lose digits past 2^53 or print in exponent form.
local STAT_FIELDS = {'mode', 'uid', 'gid', 'size', 'atime', 'ctime', 'mtime', 'nlink',
                     'generation', 'symlink', 'version', 'object', 'atime_ns', 'ctime_ns',
                     'mtime_ns', 'rdev', 'subdirs'}
local F_SUBDIRS = 17

-- The stored attributes of ino, in the order of STAT_FIELDS (false where
-- absent: records written before a field existed lack it, and read it as
-- 0); or nil and ENOENT when there is no record, EIO when it is unusable.
local function read_inode(ino)
  local key = inode_key(ino)
  local t = type_of(key)
  if t == 'none' then return nil, ENOENT end
  if t ~= 'hash' then return nil, EIO end
  local v = redis.call('HMGET', key, unpack(STAT_FIELDS))
  for i = 1, 9 do
    if not tonumber(v[i]) then return nil, EIO end
  end
  if v[11] and not tonumber(v[11]) then return nil, EIO end
  for i = 13, F_SUBDIRS do
    if v[i] and not tonumber(v[i]) then return nil, EIO end
  end
  return v
end

-- read_inode for a caller that knows the inode by its generation (0: any):
-- ESTALE when it is gone or the number now names another inode.
local function read_known(ino, generation)
  local v, err = read_inode(ino)
  if not v then
    if err == ENOENT and generation ~= 0 then return nil, ESTALE end
    return nil, err
  end
  if generation ~= 0 and tonumber(v[9]) ~= generation then return nil, ESTALE end
  return v
end

-- The number of subdirectories of directory `dir`, whose attributes are v
-- when the caller has read them (as read_inode gives them): its `subdirs`
-- field, kept by every script that adds, removes or moves a directory. A
-- directory written before that field existed gets it now, counted from its
-- entries once (a script as long as the directory, the only time it runs
-- for it).
local function subdirs(dir, v)
  local stored = (v and v[F_SUBDIRS]) or redis.call('HGET', inode_key(dir), 'subdirs')
  local n = stored and tonumber(stored)
  if n then return n end
  n = 0
  local index = index_key(dir)
  if type_of(index) == 'hash' then
    local all = redis.call('HGETALL', index)
    for i = 1, #all, 2 do
      if all[i] ~= '.' and all[i] ~= '..' then
        local mode = redis.pcall('HGET', inode_key(all[i + 1]), 'mode')
        if type(mode) == 'string' and is_dir(tonumber(mode) or 0) then n = n + 1 end
      end
    end
  end
  redis.call('HSET', inode_key(dir), 'subdirs', n)
  if v then v[F_SUBDIRS] = n end
  return n
end

-- The link count a reply carries: the stored one (names of the inode), but
-- for a live directory 2 + its subdirectories, as POSIX counts ("." and its
-- name, or the root's "..", and the ".." of each subdirectory).
local function link_count(ino, v)
  if is_dir(tonumber(v[1])) and (tostring(ino) == '1' or tonumber(v[8]) > 0) then
    return 2 + subdirs(ino, v)
  end
  return v[8]
end

-- {0, ino, the sixteen STAT_FIELDS before `subdirs` as text (false where
-- absent), entries}; nlink as link_count tells.
local function stat_reply(ino, v, entries)
  local r = {0, tostring(ino)}
  for i = 1, F_SUBDIRS - 1 do
    if v[i] then r[i + 2] = tostring(v[i]) else r[i + 2] = false end
  end
  r[10] = tostring(link_count(ino, v))
  r[F_SUBDIRS + 2] = entries or 0
  return r
end

-- Sets the subdirectory count of directory `dir` to `count` (as subdirs
-- read it) + `delta`. A script reads the count before it changes any entry,
-- so that a count made from the entries is the one before the change.
local function add_subdirs(dir, count, delta)
  redis.call('HSET', inode_key(dir), 'subdirs', count + delta)
end

-- 0 when ino is a live directory whose entry keys can be used, known by
-- `generation` (nil or 0: any); else ENOENT, ESTALE, ENOTDIR or EIO. A
-- directory whose link count fell to 0 is removed, though its record stays
-- until the last client forgets it: nothing may be added to it (ENOENT), or
-- it would be lost with it, or land in whatever directory reuses its number.
local function check_dir(ino, generation)
  local v, err = read_known(ino, generation or 0)
  if not v then return err end
  if not is_dir(tonumber(v[1])) then return ENOTDIR end
  if ino ~= '1' and tonumber(v[8]) == 0 then return ENOENT end
  local lt, it = type_of(list_key(ino)), type_of(index_key(ino))
  if (lt ~= 'zset' and lt ~= 'list' and lt ~= 'none') or (it ~= 'hash' and it ~= 'none') then
    return EIO
  end
  return 0
end

-- ZADD of {score, member, score, member, ...}, in batches.
local function zadd_all(key, flat)
  for i = 1, #flat, 1000 do
    redis.call('ZADD', key, 'NX', unpack(flat, i, math.min(i + 999, #flat)))
  end
end

-- The sorted-set key of directory ino's entries. A directory stored as a
-- list (before entries had cookies) is converted first: "." gets cookie 1,
-- ".." 2, the other entries 3, 4, ... in list order.
local function entries_key(ino)
  local key = list_key(ino)
  if type_of(key) ~= 'list' then return key end
  local items = redis.call('LRANGE', key, 0, -1)
  redis.call('DEL', key)
  local flat, cookie = {}, 3
  for _, item in ipairs(items) do
    local name = string.match(item, '^%S* (.*)$')
    if name == '.' then
      table.insert(flat, 1)
    elseif name == '..' then
      table.insert(flat, 2)
    else
      table.insert(flat, cookie)
      cookie = cookie + 1
    end
    table.insert(flat, item)
  end
  zadd_all(key, flat)
  return key
end

-- Numbers the entries of `key` 1, 2, ... in their order, in one go;
-- returns the next free cookie. Only for a directory whose cookies reach
-- the int32 limit before compact_step numbered them anew, which 2^30
-- additions leave time enough for.
local function renumber(key)
  local members = redis.call('ZRANGE', key, 0, -1)
  redis.call('DEL', key)
  local flat = {}
  for i, member in ipairs(members) do
    table.insert(flat, i)
    table.insert(flat, member)
  end
  zadd_all(key, flat)
  return #members + 1
end

-- Cookies travel as int32, and every addition takes the next one: a
-- directory whose cookies pass COMPACT_FROM (after 2^30 additions) gets its
-- entries numbered anew, 3, 4, ... in their order, COMPACT_BATCH of them
-- with each addition, so that no script does work that grows with the
-- directory. An entry's new cookie is never above its old one, nor below
-- the entry before it, so the order holds at every step; the directory's
-- record keeps where the numbering is (compact_at) until it reaches the
-- last entry; only an addition to a directory whose last cookie is above
-- COMPACT_FROM takes a step. A mark left behind when the entries past it
-- were removed does no harm: the entries above a mark are always at least
-- one apart from it and each other. A listing in progress meanwhile may see
-- entries again. Returns the last entry and its cookie, as ZRANGE does.
local function compact_step(dir, key)
  local record = inode_key(dir)
  local at = tonumber(redis.call('HGET', record, 'compact_at')) or 2
  local batch = redis.call('ZRANGEBYSCORE', key, '(' .. at, '+inf', 'WITHSCORES', 'LIMIT', 0,
                           COMPACT_BATCH)
  for i = 1, #batch, 2 do
    at = at + 1
    if tonumber(batch[i + 1]) ~= at then redis.call('ZADD', key, 'XX', at, batch[i]) end
  end
  local last = redis.call('ZRANGE', key, -1, -1, 'WITHSCORES')
  if tonumber(last[2]) == at or #batch < 2 * COMPACT_BATCH then
    redis.call('HDEL', record, 'compact_at')
  else
    redis.call('HSET', record, 'compact_at', at)
  end
  return last
end

-- Adds the entry name -> ino to directory dir, after its last entry.
local function add_entry(dir, name, ino)
  local key = entries_key(dir)
  local last = redis.call('ZRANGE', key, -1, -1, 'WITHSCORES')
  if (tonumber(last[2]) or 2) > COMPACT_FROM then last = compact_step(dir, key) end
  local cookie = (tonumber(last[2]) or 2) + 1
  if cookie > INT32_MAX then cookie = renumber(key) end
  redis.call('ZADD', key, cookie, ino .. ' ' .. name)
  redis.call('HSET', index_key(dir), name, ino)
end

local function del_entry(dir, name, ino)
  redis.call('ZREM', entries_key(dir), ino .. ' ' .. name)
  redis.call('HDEL', index_key(dir), name)
end

-- How many times a directory moved to another parent: while it stays the
-- same, every directory's ".." is what it was.
local function dir_moves()
  return tonumber(redis.call('HGET', inode_key(1), 'dir_moves')) or 0
end

-- Walks up from directory `cur` through "..", at most `limit` levels:
-- 'root' when the root is reached, 'below' when `src` is met on the way,
-- 'broken' for a chain that breaks off, or 'more' and where it stopped.
local function walk_up(cur, src, limit)
  for _ = 1, limit do
    if cur == '1' then return 'root' end
    if cur == src then return 'below' end
    if type_of(index_key(cur)) ~= 'hash' then return 'broken' end
    local up = redis.call('HGET', index_key(cur), '..')
    if not up or up == cur then return 'broken' end
    cur = up
  end
  if cur == '1' then return 'root' end
  if cur == src then return 'below' end
  return 'more', cur
end
