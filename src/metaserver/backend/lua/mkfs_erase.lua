-- requires: constants keys
-- One step of Mkfs's erasing, run until the cursor comes back to "0". KEYS:
-- fsid, the SCAN cursor ("0" first). Deletes the filesystem's keys among
-- the next SCAN_BATCH that SCAN looks at and returns the next cursor.
-- Erasing in steps rather than in one script: a script holds Redis for its
-- whole run, and a large filesystem would stall every other client. UNLINK:
-- a large directory's keys are freed in the background, not while the
-- script holds Redis.
local found = redis.call('SCAN', KEYS[2], 'MATCH', fs_key_pattern(), 'COUNT', SCAN_BATCH)
local doomed = {}
for _, key in ipairs(found[2]) do
  if is_fs_key(key) then table.insert(doomed, key) end
end
if #doomed > 0 then redis.call('UNLINK', unpack(doomed)) end
return found[1]
