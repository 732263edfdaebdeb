-- requires: constants keys store change lease
-- Lock. KEYS: fsid, request id (unused), now, ino, generation, mount id,
-- owner, kind (0 POSIX, 1 flock), type (F_RDLCK, F_WRLCK, F_UNLCK), start,
-- end, pid, test ("1": only look for a conflict).
--
-- The ranges are half-open, [start, end): offsets as decimal text, end
-- "inf" for "to the end of the file, however it grows". They stay text
-- (compared by length, then digits) because a Lua number would lose the
-- digits of offsets past 2^53.
--
-- F:locks:N maps "MOUNT OWNER KIND" to that owner's ranges, "TYPE START
-- END PID" joined by ",", in order and never overlapping; adjacent ranges of
-- one type are merged, as POSIX asks. Another owner's range conflicts when
-- it overlaps and either lock is F_WRLCK; the two kinds never conflict.
-- Answers {0} or {-EAGAIN, type, start, end, pid} of the conflicting lock;
-- for a test {0, type, start, end, pid}, type F_UNLCK when none.

-- a < b for offsets.
local function before(a, b)
  if a == b or a == 'inf' then return false end
  if b == 'inf' then return true end
  if #a ~= #b then return #a < #b end
  return a < b
end

local function decode(text)
  local ranges = {}
  if not text then return ranges end
  for t, s, e, pid in string.gmatch(text, '(%d+) (%d+) (%w+) (%-?%d+)') do
    ranges[#ranges + 1] = {tonumber(t), s, e, pid}
  end
  return ranges
end

local function encode(ranges)
  local parts = {}
  for i, r in ipairs(ranges) do parts[i] = r[1] .. ' ' .. r[2] .. ' ' .. r[3] .. ' ' .. r[4] end
  return table.concat(parts, ',')
end

local function overlaps(r, s, e) return before(r[2], e) and before(s, r[3]) end

local ino, id, owner, kind = KEYS[4], KEYS[6], KEYS[7], KEYS[8]
local lock_type, s, e, pid, test = tonumber(KEYS[9]), KEYS[10], KEYS[11], KEYS[12], KEYS[13] == '1'
local v, err = read_known(ino, tonumber(KEYS[5]))
if not v then return {-err} end
-- A mount whose lease expired holds nothing; it may still unlock.
if lock_type ~= F_UNLCK and not lease_alive(id) then return {-ESTALE} end

local key = locks_key(ino)
local me = id .. ' ' .. owner .. ' ' .. kind
local holders = redis.call('HGETALL', key)
if lock_type ~= F_UNLCK then
  for i = 1, #holders, 2 do
    local holder = holders[i]
    local holder_id, holder_kind = string.match(holder, '^(%S+) %S+ (%S+)$')
    if holder ~= me and holder_kind == kind then
      if not lease_alive(holder_id) then
        redis.call('HDEL', key, holder)
      else
        for _, r in ipairs(decode(holders[i + 1])) do
          if overlaps(r, s, e) and (lock_type == F_WRLCK or r[1] == F_WRLCK) then
            return {test and 0 or -EAGAIN, r[1], r[2], r[3], tonumber(r[4])}
          end
        end
      end
    end
  end
end
if test then return {0, F_UNLCK, '0', '0', 0} end

-- The owner's ranges without [s, e), then the new one, in order.
local ranges = {}
for _, r in ipairs(decode(redis.call('HGET', key, me))) do
  if not overlaps(r, s, e) then
    ranges[#ranges + 1] = r
  else
    if before(r[2], s) then ranges[#ranges + 1] = {r[1], r[2], s, r[4]} end
    if before(e, r[3]) then ranges[#ranges + 1] = {r[1], e, r[3], r[4]} end
  end
end
if lock_type ~= F_UNLCK then ranges[#ranges + 1] = {lock_type, s, e, pid} end
table.sort(ranges, function(a, b) return before(a[2], b[2]) end)
local merged = {}
for _, r in ipairs(ranges) do
  local last = merged[#merged]
  if last and last[1] == r[1] and last[3] == r[2] then
    last[3] = r[3]
  else
    merged[#merged + 1] = r
  end
end

if #merged == 0 then
  redis.call('HDEL', key, me)
  unhold_if_done(id, ino)
  return {0}
end
if #merged > MAX_LOCK_RANGES or
    (redis.call('HEXISTS', key, me) == 0 and redis.call('HLEN', key) >= MAX_LOCK_OWNERS) then
  return {-ENOLCK}
end
redis.call('HSET', key, me, encode(merged))
redis.call('SADD', held_key(id), ino)
return {0}
