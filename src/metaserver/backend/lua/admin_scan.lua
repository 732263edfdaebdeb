-- requires: constants keys store change lease
-- AdminScan. KEYS: fsid, request id (unused), now, start, span, budget.
-- Looks at the inode numbers from start on, at most span of them and none
-- past the end of the bitmap, and answers
--   {0, allocated, end, next, inode, inode, ...}
-- allocated: the bits set in the bitmap (bit 0 aside); end: one past the
-- highest number the bitmap covers; next: the number to go on from (0 once
-- past end). Each number that has a bit or a record gives
--   {ino, bit, record type, {record fields and values}, {xattr names and
--    values}, entries, indexed names, live mounts that have it open}.
-- The reply stops early once the fields and values answered pass `budget`
-- bytes. Reads only.
local bitmap = bitmap_key()
local bt = type_of(bitmap)
if bt ~= 'string' and bt ~= 'none' then return {-EIO} end
local last = redis.call('STRLEN', bitmap) * 8
local allocated = redis.call('BITCOUNT', bitmap) - redis.call('GETBIT', bitmap, 0)
local start = math.max(tonumber(KEYS[4]) or 1, 1)
local stop = math.min(start + (tonumber(KEYS[5]) or 0), last)
local budget = tonumber(KEYS[6]) or 0

local function flat_hash(key)
  if type_of(key) ~= 'hash' then return {}, 0 end
  local all = redis.call('HGETALL', key)
  local bytes = 0
  for _, text in ipairs(all) do bytes = bytes + #text end
  return all, bytes
end

local function count_entries(ino)
  local t = type_of(list_key(ino))
  if t == 'zset' then return redis.call('ZCARD', list_key(ino)) end
  if t == 'list' then return redis.call('LLEN', list_key(ino)) end
  return 0
end

local function live_opens(ino)
  local n = 0
  if type_of(open_key(ino)) ~= 'hash' then return 0 end
  for _, id in ipairs(redis.call('HKEYS', open_key(ino))) do
    if lease_alive(id) then n = n + 1 end
  end
  return n
end

local reply = {0, allocated, last, 0}
local used = 0
local ino = start
while ino < stop and used < budget do
  local key = inode_key(ino)
  local set = redis.call('GETBIT', bitmap, ino)
  local rt = type_of(key)
  if set == 1 or rt ~= 'none' then
    local fields, fb = {}, 0
    if rt == 'hash' then fields, fb = flat_hash(key) end
    local xattrs, xb = flat_hash(xattr_key(ino))
    used = used + fb + xb
    local indexed = 0
    if type_of(index_key(ino)) == 'hash' then indexed = redis.call('HLEN', index_key(ino)) end
    reply[#reply + 1] = {ino, set, rt, fields, xattrs, count_entries(ino), indexed, live_opens(ino)}
  end
  ino = ino + 1
end
if ino < last then reply[4] = ino end
return reply
