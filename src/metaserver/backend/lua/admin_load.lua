-- requires: constants keys store change lease
-- AdminLoad. KEYS: fsid, request id (unused), now, first, then records:
--   'I', ino, field count, field, value, ..., xattr count, name, value, ...
--   'E', dir, entry count, ino, name, cookie, ...
-- Writes them as they come, after checking all of them (EINVAL, nothing
-- written). The first batch needs an empty filesystem (ENOTEMPTY) that no
-- live mount uses (EBUSY). An inode's record and attributes replace what
-- the number held, so that a batch sent again writes the same.

-- The fields a record may hold, and whether each is a number.
local NUMERIC = {mode = true, uid = true, gid = true, size = true, atime = true, ctime = true,
                 mtime = true, nlink = true, generation = true, version = true,
                 atime_ns = true, ctime_ns = true, mtime_ns = true, rdev = true, subdirs = true,
                 last_generation = true, bitmap_hint = true, dir_moves = true,
                 compact_at = true}
local TEXT = {symlink = true, object = true}

local function whole(text, low, high)
  local n = tonumber(text)
  return string.find(text, '^%-?%d+$') ~= nil and n ~= nil and n >= low and n <= high
end

local function good_name(name)
  if name == '.' or name == '..' then return true end
  return #name > 0 and #name <= 255 and not string.find(name, '[/%z]')
end

-- First pass: check everything.
local pos = 5
while pos <= #KEYS do
  local tag, n = KEYS[pos], KEYS[pos + 1]
  if (tag ~= 'I' and tag ~= 'E') or not n or not whole(n, 1, INT32_MAX) then return {-EINVAL} end
  local count = tonumber(KEYS[pos + 2])
  if not count or count < 0 then return {-EINVAL} end
  pos = pos + 3
  if tag == 'I' then
    for i = pos, pos + 2 * count - 1, 2 do
      local field, v = KEYS[i], KEYS[i + 1]
      if not v then return {-EINVAL} end
      if NUMERIC[field] then
        if not whole(v, -9223372036854775807, 9223372036854775807) then return {-EINVAL} end
      elseif not TEXT[field] then
        return {-EINVAL}
      end
    end
    pos = pos + 2 * count
    local xattrs = tonumber(KEYS[pos])
    if not xattrs or xattrs < 0 or pos + 2 * xattrs > #KEYS then return {-EINVAL} end
    pos = pos + 1 + 2 * xattrs
  else
    for i = pos, pos + 3 * count - 1, 3 do
      if not KEYS[i + 2] or not whole(KEYS[i], 1, INT32_MAX) or not good_name(KEYS[i + 1]) or
         not whole(KEYS[i + 2], 1, INT32_MAX) then
        return {-EINVAL}
      end
    end
    pos = pos + 3 * count
  end
end
if pos ~= #KEYS + 1 then return {-EINVAL} end

if KEYS[4] == '1' then
  if redis.call('ZCOUNT', mounts_key(), '(' .. NOW_MS, '+inf') > 0 then return {-EBUSY} end
  local used = 0
  if type_of(bitmap_key()) == 'string' then
    used = redis.call('BITCOUNT', bitmap_key()) - redis.call('GETBIT', bitmap_key(), 0)
  end
  if used > 1 or redis.call('HLEN', index_key(1)) > 2 then return {-ENOTEMPTY} end
end

-- Second pass: write. The generations handed out stay above every one
-- this filesystem had before (Mkfs --force keeps them) and every one loaded,
-- so that no new inode gets the name of an object already in the container.
local highest = tonumber(redis.call('HGET', inode_key(1), 'last_generation')) or 0
pos = 5
while pos <= #KEYS do
  local tag, n, count = KEYS[pos], KEYS[pos + 1], tonumber(KEYS[pos + 2])
  pos = pos + 3
  if tag == 'I' then
    local key = inode_key(n)
    redis.call('DEL', key, xattr_key(n))
    for i = pos, pos + 2 * count - 1, 2 do
      redis.call('HSET', key, KEYS[i], KEYS[i + 1])
      if KEYS[i] == 'generation' then highest = math.max(highest, tonumber(KEYS[i + 1])) end
    end
    -- The hint is where the allocator looks first; what the dump's number
    -- space was is no guide to this one.
    if n == '1' then redis.call('HDEL', key, 'bitmap_hint') end
    pos = pos + 2 * count
    local xattrs = tonumber(KEYS[pos])
    for i = pos + 1, pos + 2 * xattrs, 2 do
      redis.call('HSET', xattr_key(n), KEYS[i], KEYS[i + 1])
    end
    pos = pos + 1 + 2 * xattrs
    redis.call('SETBIT', bitmap_key(), n, 1)
  else
    local key, index = list_key(n), index_key(n)
    for i = pos, pos + 3 * count - 1, 3 do
      redis.call('ZADD', key, KEYS[i + 2], KEYS[i] .. ' ' .. KEYS[i + 1])
      redis.call('HSET', index, KEYS[i + 1], KEYS[i])
    end
    pos = pos + 3 * count
  end
end
local root = inode_key(1)
local known = tonumber(redis.call('HGET', root, 'last_generation')) or 0
if highest > known then redis.call('HSET', root, 'last_generation', highest) end
return {0}
