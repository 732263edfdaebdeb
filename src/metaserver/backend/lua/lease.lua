-- What the scripts that deal with mounts, open files and locks share, after
-- change.lua. A mount holds a lease (F:mounts, keys.lua) until it expires;
-- its opens and locks count only while it lives.

local NOW_MS = NOW * 1000 + math.floor(NOW_NS / 1000000)

-- Whether mount `id` holds a lease that has not expired.
local function lease_alive(id)
  local expires = redis.call('ZSCORE', mounts_key(), id)
  return expires ~= false and tonumber(expires) > NOW_MS
end

-- Whether a live mount has inode `ino` open; the counts of expired leases
-- are dropped on the way.
local function held_open(ino)
  local key = open_key(ino)
  local counts = redis.call('HGETALL', key)
  local held = false
  for i = 1, #counts, 2 do
    if lease_alive(counts[i]) then
      held = true
    else
      redis.call('HDEL', key, counts[i])
    end
  end
  return held
end

-- The name of the object of inode `ino`, whose attributes are v.
local function object_of(ino, v)
  return v[12] or ino
end

-- Removes inode `ino` and everything stored with it, and frees its number.
local function remove_inode(ino)
  redis.call('DEL', inode_key(ino), list_key(ino), index_key(ino), xattr_key(ino), open_key(ino),
             locks_key(ino))
  redis.call('SETBIT', bitmap_key(), ino, 0)
  local hint = tonumber(redis.call('HGET', inode_key(1), 'bitmap_hint')) or 0
  if math.floor(ino / 8) < hint then
    redis.call('HSET', inode_key(1), 'bitmap_hint', math.floor(ino / 8))
  end
end

-- Removes inode `ino` when no name refers to it and no live mount has it
-- open, adding its object's name to `released` for a regular file. The
-- root always stays.
local function remove_if_unheld(ino, released)
  if ino == '1' then return false end
  local v = read_inode(ino)
  if not v or tonumber(v[8]) ~= 0 or held_open(ino) then return false end
  if bit.band(tonumber(v[1]), S_IFMT) == S_IFREG then
    released[#released + 1] = object_of(ino, v)
  end
  remove_inode(ino)
  return true
end

-- The fields of F:locks:N (lock.lua) that mount `id`'s owners hold.
local function lock_holders_of(id, ino)
  local prefix = id .. ' '
  local mine = {}
  for _, holder in ipairs(redis.call('HKEYS', locks_key(ino))) do
    if string.sub(holder, 1, #prefix) == prefix then mine[#mine + 1] = holder end
  end
  return mine
end

-- Takes inode `ino` off the list of mount `id` once the mount has neither
-- an open nor a lock of it left.
local function unhold_if_done(id, ino)
  if redis.call('HEXISTS', open_key(ino), id) == 1 or #lock_holders_of(id, ino) > 0 then return end
  redis.call('SREM', held_key(id), ino)
end

-- Ends the lease of mount `id`: its opens and locks go, and so do the
-- inodes that only it held.
local function end_lease(id, released)
  for _, ino in ipairs(redis.call('SMEMBERS', held_key(id))) do
    redis.call('HDEL', open_key(ino), id)
    for _, holder in ipairs(lock_holders_of(id, ino)) do redis.call('HDEL', locks_key(ino), holder) end
    remove_if_unheld(ino, released)
  end
  redis.call('DEL', held_key(id), mount_key(id))
  redis.call('ZREM', mounts_key(), id)
end

-- Ends up to LEASE_SWEEP leases that have expired.
local function end_expired_leases(released)
  local expired = redis.call('ZRANGEBYSCORE', mounts_key(), '-inf', NOW_MS, 'LIMIT', 0,
                             LEASE_SWEEP)
  for _, id in ipairs(expired) do end_lease(id, released) end
end

-- The reply {result, names...}.
local function with_names(result, names)
  local reply = {result}
  for _, name in ipairs(names) do reply[#reply + 1] = name end
  return reply
end
