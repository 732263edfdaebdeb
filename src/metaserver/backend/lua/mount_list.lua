-- requires: constants keys store change lease
-- MountList. KEYS: fsid, request id (unused), now. Answers 0, then for each
-- live lease its id, expiry and the fields of its record.
local FIELDS = {'host', 'mount_point', 'pid', 'version', 'start_time', 'renewed_ms'}
local reply = {0}
local live = redis.call('ZRANGEBYSCORE', mounts_key(), '(' .. NOW_MS, '+inf', 'WITHSCORES')
for i = 1, #live, 2 do
  reply[#reply + 1] = live[i]
  reply[#reply + 1] = live[i + 1]
  local v = redis.call('HMGET', mount_key(live[i]), unpack(FIELDS))
  for j = 1, #FIELDS do reply[#reply + 1] = v[j] or '' end
end
return reply
