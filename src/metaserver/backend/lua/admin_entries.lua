-- requires: constants keys store change lease
-- AdminEntries. KEYS: fsid, request id (unused), now, dir, after. Answers
-- {0, more, ino, name, cookie, indexed, ...}: at most ADMIN_PAGE entries of
-- directory dir whose cookie is above `after`, in listing order, each with
-- the inode its index gives for the name (0: none). A directory still
-- stored as a list is read with the cookies its conversion would give
-- (entries_key in store.lua), without converting it. Reads only.
local dir, after = KEYS[4], tonumber(KEYS[5]) or 0
local key = list_key(dir)
local t = type_of(key)
local flat = {}  -- member, cookie, member, cookie, ...
local more = 0
if t == 'zset' then
  flat = redis.call('ZRANGEBYSCORE', key, '(' .. after, '+inf', 'WITHSCORES', 'LIMIT', 0,
                    ADMIN_PAGE + 1)
elseif t == 'list' then
  local cookie, pairs_ = 3, {}
  for _, item in ipairs(redis.call('LRANGE', key, 0, -1)) do
    local name = string.match(item, '^%S* (.*)$')
    local c
    if name == '.' then
      c = 1
    elseif name == '..' then
      c = 2
    else
      c = cookie
      cookie = cookie + 1
    end
    if c > after then pairs_[#pairs_ + 1] = {c, item} end
  end
  table.sort(pairs_, function(a, b) return a[1] < b[1] end)
  for i = 1, math.min(#pairs_, ADMIN_PAGE + 1) do
    flat[#flat + 1] = pairs_[i][2]
    flat[#flat + 1] = pairs_[i][1]
  end
elseif t ~= 'none' then
  return {-EIO}
end
if #flat > 2 * ADMIN_PAGE then
  more = 1
  for i = #flat, 2 * ADMIN_PAGE + 1, -1 do flat[i] = nil end
end
local index = index_key(dir)
local has_index = type_of(index) == 'hash'
local reply = {0, more}
for i = 1, #flat, 2 do
  local ino, name = string.match(flat[i], '^(%S*) (.*)$')
  if not ino then ino, name = '0', flat[i] end
  local indexed = has_index and redis.call('HGET', index, name) or false
  reply[#reply + 1] = ino
  reply[#reply + 1] = name
  reply[#reply + 1] = tostring(flat[i + 1])
  reply[#reply + 1] = indexed or '0'
end
return reply
