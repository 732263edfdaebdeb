-- requires: constants keys store
-- GetInodeStat. KEYS: fsid, ino, generation.
local v, err = read_known(KEYS[2], tonumber(KEYS[3]))
if not v then return {-err} end
return stat_reply(KEYS[2], v)
