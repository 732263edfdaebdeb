-- requires: constants keys store
-- The walk up of a rename, continued. KEYS: fsid, directory to walk up
-- from, the moved directory. Replies {0} at the root, {-EINVAL} when the
-- moved directory lies on the way, {-EIO} for a broken chain, or {1, where
-- it stopped}; each with the count of directory moves after it.
local found, at = walk_up(KEYS[2], KEYS[3], WALK_STEP)
local codes = {root = 0, below = -EINVAL, broken = -EIO}
if found == 'more' then return {1, dir_moves(), at} end
return {codes[found], dir_moves()}
