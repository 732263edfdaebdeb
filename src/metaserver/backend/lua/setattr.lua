-- requires: constants keys store change
-- Setattr. KEYS: fsid, request id, now, ino, generation, mask, mode, uid,
-- gid, size, atime, mtime (seconds), atime and mtime nanoseconds.
local done = replayed('setattr')
if done then return done end
local ino, mask = KEYS[4], tonumber(KEYS[6])
local v, err = read_known(ino, tonumber(KEYS[5]))
if not v then return {-err} end
local changes = {}
local function set(i, value)
  v[i] = value
  table.insert(changes, STAT_FIELDS[i])
  table.insert(changes, value)
end
local function has(b) return bit.band(mask, b) ~= 0 end
if has(SET_MODE) then
  set(1, bit.bor(bit.band(tonumber(KEYS[7]), 4095), bit.band(tonumber(v[1]), bit.bnot(4095))))
end
if has(SET_UID) then set(2, KEYS[8]) end
if has(SET_GID) then set(3, KEYS[9]) end
if has(SET_MTIME) then
  set(7, KEYS[12])
  set(15, KEYS[14])
end
if has(SET_ATIME) then
  set(5, KEYS[11])
  set(13, KEYS[13])
end
if has(SET_MTIME_NOW) then
  set(7, NOW)
  set(15, NOW_NS)
end
if has(SET_ATIME_NOW) then
  set(5, NOW)
  set(13, NOW_NS)
end
if has(SET_SIZE) then
  set(4, KEYS[10])
  set(11, (tonumber(v[11]) or 0) + 1)
end
set(6, NOW)
set(14, NOW_NS)
-- The root directory answers the change but keeps what Mkfs stored.
if ino ~= '1' then
  redis.call('HSET', inode_key(ino), unpack(changes))
  record('setattr', 0, ino, v[9])
end
return stat_reply(ino, v)
