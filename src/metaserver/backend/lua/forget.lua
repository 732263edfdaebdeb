-- requires: constants keys store change lease
-- Forget. KEYS: fsid, request id, now, ino, generation. Removes the inode
-- when no name refers to it and no live mount has it open (answers 0);
-- otherwise answers its link count, or 1 when only opens keep it.
local done = replayed('forget')
if done then return done end
local ino = KEYS[4]
local v, err = read_known(ino, tonumber(KEYS[5]))
if not v then
  if err == ENOENT then return {-EIO} end
  return {-err}
end
if ino == '1' then return {1} end
local nlink = tonumber(v[8])
if nlink ~= 0 then return {nlink} end
if held_open(ino) then return {1} end
local t = type_of(bitmap_key())
if t ~= 'string' and t ~= 'none' then return {-EIO} end

remove_inode(ino)
record('forget', 0)
return {0}
