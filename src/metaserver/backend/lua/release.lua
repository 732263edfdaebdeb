-- requires: constants keys store change lease
-- Release. KEYS: fsid, request id, now, ino, generation, mount id. Ends one
-- open counted by Open or Create; answers {1, object} when that removed the
-- inode (no name, no other open), {0} otherwise.
local done = replayed('release')
if done then return done end
local ino, id = KEYS[4], KEYS[6]
local v, err = read_known(ino, tonumber(KEYS[5]))
if not v then
  unhold_if_done(id, ino)
  return {-err}
end
if tonumber(redis.call('HINCRBY', open_key(ino), id, -1)) <= 0 then
  redis.call('HDEL', open_key(ino), id)
  unhold_if_done(id, ino)
end
local released = {}
local removed = remove_if_unheld(ino, released) and 1 or 0
record('release', removed)
return {removed}
