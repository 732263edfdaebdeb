-- requires: constants keys store
-- Readdir. KEYS: fsid, directory, cookie, with stats ('1') or not, the
-- directory's generation (0: any). One page costs O(log N + PAGE) for a
-- directory of N entries: for a million entries, about 20 skip-list steps
-- to find the cookie, then the page itself, wherever the page lies. KEYS[4]
-- '1' asks for each entry's attributes as well. Replies {0, member, cookie,
-- about, ...} where `about` is the inode's mode, or with KEYS[4] its
-- stat_reply (the mode for "." and ".."); 0 when the inode has no record.
if tonumber(KEYS[5]) ~= 0 then
  local _, err = read_known(KEYS[2], tonumber(KEYS[5]))
  if err then return {-err} end
end
local t = type_of(list_key(KEYS[2]))
if t == 'none' then return {0} end
if t ~= 'zset' and t ~= 'list' then return {-EIO} end
-- Each entry with its inode's mode, so that a listing tells directories from
-- files without a lookup of every name, or with all its attributes: in
-- smaller pages then, so that one run holds Redis for a short time only.
local stats = KEYS[4] == '1'
local page = redis.call('ZRANGEBYSCORE', entries_key(KEYS[2]), '(' .. KEYS[3], '+inf',
                        'WITHSCORES', 'LIMIT', 0, stats and STATS_PAGE or PAGE)
local out = {0}
for i = 1, #page, 2 do
  local ino = string.match(page[i], '^(%d+) ')
  local about = 0
  if ino and stats and not string.find(page[i], '^%d+ %.%.?$') then
    local v = read_inode(ino)
    -- A link target longer than any the server takes now (stored before it
    -- refused them) would swell the page past what a client accepts: such an
    -- entry goes with its mode alone, and a lookup reads it whole.
    if v and v[10] and #v[10] > MAX_TARGET then
      about = tonumber(v[1])
    elseif v then
      about = stat_reply(ino, v)
    end
  elseif ino then
    about = tonumber(redis.call('HGET', inode_key(ino), 'mode')) or 0
  end
  out[#out + 1] = page[i]
  out[#out + 1] = page[i + 1]
  out[#out + 1] = about
end
return out
