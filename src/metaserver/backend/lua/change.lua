-- What the scripts that change something share, after store.lua. KEYS[2]
-- is the request id, KEYS[3] the server's current time, "SECONDS.NANOSECONDS".
--
-- Every change script begins the same way, so that a request is applied
-- once however often it is retried:
--   local done = replayed('OP')
--   if done then return done end
-- and records its outcome with record('OP', ...) once it has changed the
-- store.

local REQUEST_KEY = request_key(KEYS[2])
local NOW, NOW_NS = string.match(KEYS[3], '^(%-?%d+)%.(%d+)$')
NOW, NOW_NS = tonumber(NOW), tonumber(NOW_NS)

-- The outcome that an earlier run of this request recorded, as the reply;
-- nil when there is none. A record names the operation, its result and for
-- operations that answer attributes the inode and its generation, whose
-- current attributes are answered.
local function replayed(op)
  local record = redis.call('GET', REQUEST_KEY)
  if not record then return nil end
  local tag, result, ino, generation =
      string.match(record, '^(%S+) (%-?%d+) ?(%-?%d*) ?(%-?%d*)$')
  if tag ~= op then return {-EINVAL} end
  if ino == '' then return {tonumber(result)} end
  local v, err = read_known(ino, tonumber(generation))
  if not v then return {-err} end
  return stat_reply(ino, v)
end

local function record(op, result, ino, generation)
  local text = op .. ' ' .. result
  if ino then text = text .. ' ' .. ino .. ' ' .. generation end
  redis.call('SET', REQUEST_KEY, text, 'EX', REQUEST_TTL)
end

-- A change of a directory's content: its mtime and ctime.
-- Its version rises by one with each such change, so that a client that
-- knows every name of a directory can tell that nobody else changed it.
local function touch(dir)
  redis.call('HSET', inode_key(dir), 'mtime', NOW, 'mtime_ns', NOW_NS, 'ctime', NOW, 'ctime_ns',
             NOW_NS)
  redis.call('HINCRBY', inode_key(dir), 'version', 1)
end

-- What Unlink and Rmdir remove: KEYS[4] the directory, KEYS[5] the name,
-- KEYS[6] the directory's generation (0: any). Returns nil, then the
-- directory, the name, the named inode and its attributes; or the error
-- reply alone.
local function removal_target()
  local dir, name = KEYS[4], KEYS[5]
  if name == '.' or name == '..' then return {-EINVAL} end
  local err = check_dir(dir, tonumber(KEYS[6]))
  if err ~= 0 then return {-err} end
  local ino = redis.call('HGET', index_key(dir), name)
  if not ino then return {-ENOENT} end
  local v = read_inode(ino)
  if not v then return {-EIO} end
  return nil, dir, name, ino, v
end
