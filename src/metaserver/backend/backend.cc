#include "metaserver/backend/backend.h"

#include <errno.h>
#include <glog/logging.h>
#include <hiredis/hiredis.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "proto/setattr_mask.h"

namespace zelkfs {

namespace {

// Keys of a SCAN batch while erasing a filesystem.
constexpr char kScanBatch[] = "1000";

// How long a request's recorded outcome is kept, in seconds: well beyond the
// time within which a client retries a call.
constexpr int kRequestTtl = 600;

// Levels walked up from a rename's destination to make sure that a directory
// is not moved below itself; far beyond any path the kernel can send.
constexpr int kMaxDepth = 10000;
// Levels one script walks up: about a millisecond of Redis's time. A deeper
// walk goes on in further scripts, between which other requests run.
constexpr int kWalkStep = 256;
// Cookies above which a directory's entries are numbered anew, and how
// many entries each addition numbers (see compact_step).
constexpr long kCompactFrom = 1L << 30;
constexpr int kCompactBatch = 256;
// Walks of one rename in steps that may start over because a directory
// moved meanwhile; the last attempt then walks the whole way in one script.
constexpr int kWalkRounds = 10;

// The numbers the scripts share with the C++ side, as Lua locals.
std::string lua_constants() {
  struct Constant {
    const char* name;
    long value;
  };
  const Constant constants[] = {
      {"ENOENT", ENOENT},
      {"EIO", EIO},
      {"EEXIST", EEXIST},
      {"ENODEV", ENODEV},
      {"ENOTDIR", ENOTDIR},
      {"EISDIR", EISDIR},
      {"EINVAL", EINVAL},
      {"ENOSPC", ENOSPC},
      {"ENOTEMPTY", ENOTEMPTY},
      {"ESTALE", ESTALE},
      {"EOVERFLOW", EOVERFLOW},
      {"S_IFMT", S_IFMT},
      {"S_IFDIR", S_IFDIR},
      {"S_IFREG", S_IFREG},
      {"S_IFLNK", S_IFLNK},
      {"SET_MODE", kSetMode},
      {"SET_UID", kSetUid},
      {"SET_GID", kSetGid},
      {"SET_SIZE", kSetSize},
      {"SET_ATIME", kSetAtime},
      {"SET_MTIME", kSetMtime},
      {"SET_ATIME_NOW", kSetAtimeNow},
      {"SET_MTIME_NOW", kSetMtimeNow},
      {"PAGE", Backend::kReaddirPage},
      {"STATS_PAGE", Backend::kReaddirStatsPage},
      {"REQUEST_TTL", kRequestTtl},
      {"WALK_STEP", kWalkStep},
      {"MAX_DEPTH", kMaxDepth},
      {"COMPACT_FROM", kCompactFrom},
      {"COMPACT_BATCH", kCompactBatch},
      {"INT32_MAX", INT32_MAX},
      {"EPERM", EPERM},
      {"MAX_TARGET", Backend::kMaxTarget},
  };
  std::string text;
  for (const Constant& c : constants) {
    text += "local " + std::string(c.name) + " = " + std::to_string(c.value) + "\n";
  }
  return text;
}

// Shared by every script except those of Mkfs. KEYS[1] is the fsid.
//
// Replies: a table whose first element is the result (0, a count, or a
// negated errno value); attributes follow a 0 as in stat_reply.
const char kPrelude[] = R"lua(
local FS = KEYS[1]
local function inode_key(ino) return FS .. ':inode:' .. ino end
local function list_key(ino) return FS .. ':dirent:' .. ino end
local function index_key(ino) return FS .. ':dirent:' .. ino .. ':index' end
local function type_of(key) return redis.call('TYPE', key)['ok'] end
local function is_dir(mode) return bit.band(mode, S_IFMT) == S_IFDIR end

-- A filesystem exists from its Mkfs on; nothing is read or written in
-- another one.
if redis.call('EXISTS', inode_key(1)) == 0 then return {-ENODEV} end

local STAT_FIELDS = {'mode', 'uid', 'gid', 'size', 'atime', 'ctime', 'mtime', 'nlink',
                     'generation', 'symlink', 'version', 'object'}

-- The stored attributes of ino, in the order of STAT_FIELDS (false where
-- absent); or nil and ENOENT when there is no record, EIO when it is unusable.
local function read_inode(ino)
  local key = inode_key(ino)
  local t = type_of(key)
  if t == 'none' then return nil, ENOENT end
  if t ~= 'hash' then return nil, EIO end
  local v = redis.call('HMGET', key, unpack(STAT_FIELDS))
  for i = 1, 9 do
    if not tonumber(v[i]) then return nil, EIO end
  end
  if v[11] and not tonumber(v[11]) then return nil, EIO end
  return v
end

-- read_inode for a caller that knows the inode by its generation (0: any):
-- ESTALE when it is gone or the number now names another inode.
local function read_known(ino, generation)
  local v, err = read_inode(ino)
  if not v then
    if err == ENOENT and generation ~= 0 then return nil, ESTALE end
    return nil, err
  end
  if generation ~= 0 and tonumber(v[9]) ~= generation then return nil, ESTALE end
  return v
end

-- {0, ino, the twelve STAT_FIELDS as text (false where absent), entries}.
local function stat_reply(ino, v, entries)
  local r = {0, tostring(ino)}
  for i = 1, 12 do
    if v[i] then r[i + 2] = tostring(v[i]) else r[i + 2] = false end
  end
  r[15] = entries or 0
  return r
end

-- 0 when ino is a live directory whose entry keys can be used, known by
-- `generation` (nil or 0: any); else ENOENT, ESTALE, ENOTDIR or EIO. A
-- directory whose link count fell to 0 is removed, though its record stays
-- until the last client forgets it: nothing may be added to it (ENOENT), or
-- it would be lost with it, or land in whatever directory reuses its number.
local function check_dir(ino, generation)
  local v, err = read_known(ino, generation or 0)
  if not v then return err end
  if not is_dir(tonumber(v[1])) then return ENOTDIR end
  if ino ~= '1' and tonumber(v[8]) == 0 then return ENOENT end
  local lt, it = type_of(list_key(ino)), type_of(index_key(ino))
  if (lt ~= 'zset' and lt ~= 'list' and lt ~= 'none') or (it ~= 'hash' and it ~= 'none') then
    return EIO
  end
  return 0
end

-- ZADD of {score, member, score, member, ...}, in batches.
local function zadd_all(key, flat)
  for i = 1, #flat, 1000 do
    redis.call('ZADD', key, 'NX', unpack(flat, i, math.min(i + 999, #flat)))
  end
end

-- The sorted-set key of directory ino's entries. A directory stored as a
-- list (before entries had cookies) is converted first: "." gets cookie 1,
-- ".." 2, the other entries 3, 4, ... in list order.
local function entries_key(ino)
  local key = list_key(ino)
  if type_of(key) ~= 'list' then return key end
  local items = redis.call('LRANGE', key, 0, -1)
  redis.call('DEL', key)
  local flat, cookie = {}, 3
  for _, item in ipairs(items) do
    local name = string.match(item, '^%S* (.*)$')
    if name == '.' then
      table.insert(flat, 1)
    elseif name == '..' then
      table.insert(flat, 2)
    else
      table.insert(flat, cookie)
      cookie = cookie + 1
    end
    table.insert(flat, item)
  end
  zadd_all(key, flat)
  return key
end

-- Numbers the entries of `key` 1, 2, ... in their order, in one go;
-- returns the next free cookie. Only for a directory whose cookies reach
-- the int32 limit before compact_step numbered them anew, which 2^30
-- additions leave time enough for.
local function renumber(key)
  local members = redis.call('ZRANGE', key, 0, -1)
  redis.call('DEL', key)
  local flat = {}
  for i, member in ipairs(members) do
    table.insert(flat, i)
    table.insert(flat, member)
  end
  zadd_all(key, flat)
  return #members + 1
end

-- Cookies travel as int32, and every addition takes the next one: a
-- directory whose cookies pass COMPACT_FROM (after 2^30 additions) gets its
-- entries numbered anew, 3, 4, ... in their order, COMPACT_BATCH of them
-- with each addition, so that no script does work that grows with the
-- directory. An entry's new cookie is never above its old one, nor below
-- the entry before it, so the order holds at every step; the directory's
-- record keeps where the numbering is (compact_at) until it reaches the
-- last entry; only an addition to a directory whose last cookie is above
-- COMPACT_FROM takes a step. A mark left behind when the entries past it
-- were removed does no harm: the entries above a mark are always at least
-- one apart from it and each other. A listing in progress meanwhile may see
-- entries again. Returns the last entry and its cookie, as ZRANGE does.
local function compact_step(dir, key)
  local record = inode_key(dir)
  local at = tonumber(redis.call('HGET', record, 'compact_at')) or 2
  local batch = redis.call('ZRANGEBYSCORE', key, '(' .. at, '+inf', 'WITHSCORES', 'LIMIT', 0,
                           COMPACT_BATCH)
  for i = 1, #batch, 2 do
    at = at + 1
    if tonumber(batch[i + 1]) ~= at then redis.call('ZADD', key, 'XX', at, batch[i]) end
  end
  local last = redis.call('ZRANGE', key, -1, -1, 'WITHSCORES')
  if tonumber(last[2]) == at or #batch < 2 * COMPACT_BATCH then
    redis.call('HDEL', record, 'compact_at')
  else
    redis.call('HSET', record, 'compact_at', at)
  end
  return last
end

-- Adds the entry name -> ino to directory dir, after its last entry.
local function add_entry(dir, name, ino)
  local key = entries_key(dir)
  local last = redis.call('ZRANGE', key, -1, -1, 'WITHSCORES')
  if (tonumber(last[2]) or 2) > COMPACT_FROM then last = compact_step(dir, key) end
  local cookie = (tonumber(last[2]) or 2) + 1
  if cookie > INT32_MAX then cookie = renumber(key) end
  redis.call('ZADD', key, cookie, ino .. ' ' .. name)
  redis.call('HSET', index_key(dir), name, ino)
end

local function del_entry(dir, name, ino)
  redis.call('ZREM', entries_key(dir), ino .. ' ' .. name)
  redis.call('HDEL', index_key(dir), name)
end

-- How many times a directory moved to another parent: while it stays the
-- same, every directory's ".." is what it was.
local function dir_moves()
  return tonumber(redis.call('HGET', inode_key(1), 'dir_moves')) or 0
end

-- Walks up from directory `cur` through "..", at most `limit` levels:
-- 'root' when the root is reached, 'below' when `src` is met on the way,
-- 'broken' for a chain that breaks off, or 'more' and where it stopped.
local function walk_up(cur, src, limit)
  for _ = 1, limit do
    if cur == '1' then return 'root' end
    if cur == src then return 'below' end
    if type_of(index_key(cur)) ~= 'hash' then return 'broken' end
    local up = redis.call('HGET', index_key(cur), '..')
    if not up or up == cur then return 'broken' end
    cur = up
  end
  if cur == '1' then return 'root' end
  if cur == src then return 'below' end
  return 'more', cur
end
)lua";

// Shared by the scripts that change something. KEYS[2] is the request id,
// KEYS[3] the server's current time.
const char kChangePrelude[] = R"lua(
local REQUEST_KEY = FS .. ':request:' .. KEYS[2]
local NOW = tonumber(KEYS[3])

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
  redis.call('HSET', inode_key(dir), 'mtime', NOW, 'ctime', NOW)
  redis.call('HINCRBY', inode_key(dir), 'version', 1)
end
)lua";

// KEYS: fsid, parent, name, the parent's generation (0: any).
const char kLookupBody[] = R"lua(
if tonumber(KEYS[4]) ~= 0 then
  local _, err = read_known(KEYS[2], tonumber(KEYS[4]))
  if err then return {-err} end
end
local index = index_key(KEYS[2])
local t = type_of(index)
if t == 'none' then return {-ENOENT} end
if t ~= 'hash' then return {-EIO} end
local ino = redis.call('HGET', index, KEYS[3])
if not ino then return {-ENOENT} end
local v = read_inode(ino)
if not v then return {-EIO} end
local entries = 0
if type_of(index_key(ino)) == 'hash' then entries = redis.call('HLEN', index_key(ino)) end
return stat_reply(ino, v, entries)
)lua";

// KEYS: fsid, ino, generation.
const char kGetattrBody[] = R"lua(
local v, err = read_known(KEYS[2], tonumber(KEYS[3]))
if not v then return {-err} end
return stat_reply(KEYS[2], v)
)lua";

// KEYS: fsid, request id, now, ino, generation, mask, mode, uid, gid, size,
// atime, mtime.
const char kSetattrBody[] = R"lua(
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
if has(SET_MTIME) then set(7, KEYS[12]) end
if has(SET_ATIME) then set(5, KEYS[11]) end
if has(SET_MTIME_NOW) then set(7, NOW) end
if has(SET_ATIME_NOW) then set(5, NOW) end
if has(SET_SIZE) then
  set(4, KEYS[10])
  set(11, (tonumber(v[11]) or 0) + 1)
end
set(6, NOW)
-- The root directory answers the change but keeps what Mkfs stored.
if ino ~= '1' then
  redis.call('HSET', inode_key(ino), unpack(changes))
  record('setattr', 0, ino, v[9])
end
return stat_reply(ino, v)
)lua";

// KEYS: fsid, request id, now, ino, generation, size, keep mtime ("1") or
// not, the version the change is based on ("": any).
const char kFlushBody[] = R"lua(
local done = replayed('flush')
if done then return done end
local ino = KEYS[4]
local v, err = read_known(ino, tonumber(KEYS[5]))
if not v then return {-err} end
if KEYS[8] ~= '' and (tonumber(v[11]) or 0) ~= tonumber(KEYS[8]) then return {-ESTALE} end
if KEYS[7] ~= '1' or not v[7] then v[7] = NOW end
v[4], v[6], v[11] = KEYS[6], NOW, (tonumber(v[11]) or 0) + 1
redis.call('HSET', inode_key(ino), 'size', v[4], 'mtime', v[7], 'ctime', NOW, 'version', v[11])
record('flush', 0, ino, v[9])
return stat_reply(ino, v)
)lua";

// KEYS: fsid, request id, now, parent, name, mode, uid, gid, link target,
// the parent's generation (0: any).
const char kCreateBody[] = R"lua(
local done = replayed('create')
if done then return done end
local parent, name, mode = KEYS[4], KEYS[5], tonumber(KEYS[6])
local err = check_dir(parent, tonumber(KEYS[10]))
if err ~= 0 then return {-err} end
if redis.call('HEXISTS', index_key(parent), name) == 1 then return {-EEXIST} end
local bitmap = FS .. ':inode_bitmap'
local t = type_of(bitmap)
if t == 'none' then return {-ENODEV} end
if t ~= 'string' then return {-EIO} end
-- Every number below byte `bitmap_hint` of the bitmap is taken, so the
-- search for a free one starts there instead of at the start: its cost does
-- not grow with the number of inodes.
local hint = tonumber(redis.call('HGET', inode_key(1), 'bitmap_hint')) or 0
local ino = redis.call('BITPOS', bitmap, 0, hint)
if ino < 1 then return {-EIO} end
if ino > INT32_MAX then return {-ENOSPC} end
-- Never a generation that an earlier inode of this filesystem had, however
-- many inodes are made within one second.
local last = tonumber(redis.call('HGET', inode_key(1), 'last_generation')) or 0
local generation = math.max(NOW, last + 1)
if generation > INT32_MAX then return {-EOVERFLOW} end

redis.call('SETBIT', bitmap, ino, 1)
local kind = bit.band(mode, S_IFMT)
local v = {mode, KEYS[7], KEYS[8], 0, NOW, NOW, NOW, 1, generation, false, 0, false}
if kind == S_IFLNK then v[10] = KEYS[9] end
-- A new regular file's object is never one that a removed file with the
-- same number may still upload to.
if kind == S_IFREG then v[12] = ino .. '.' .. generation end
local fields = {}
for i = 1, 12 do
  if v[i] then
    table.insert(fields, STAT_FIELDS[i])
    table.insert(fields, v[i])
  end
end
local key = inode_key(ino)
-- Whatever an earlier inode of this number left behind goes first.
redis.call('DEL', key, list_key(ino), index_key(ino))
redis.call('HSET', key, unpack(fields))
if kind == S_IFDIR then
  redis.call('ZADD', list_key(ino), 1, ino .. ' .', 2, parent .. ' ..')
  redis.call('HSET', index_key(ino), '.', ino, '..', parent)
end
add_entry(parent, name, ino)
touch(parent)
redis.call('HSET', inode_key(1), 'last_generation', generation,
           'bitmap_hint', math.floor(ino / 8))
record('create', 0, ino, generation)
return stat_reply(ino, v)
)lua";

// KEYS: fsid, request id, now, ino, generation, directory, name, the
// directory's generation (0: any).
const char kLinkBody[] = R"lua(
local done = replayed('link')
if done then return done end
local ino, dir, name = KEYS[4], KEYS[6], KEYS[7]
local v, err = read_known(ino, tonumber(KEYS[5]))
if not v then return {-err} end
-- A directory has one name: a second one could make a cycle, or a root
-- whose ".." moves.
if is_dir(tonumber(v[1])) then return {-EPERM} end
err = check_dir(dir, tonumber(KEYS[8]))
if err ~= 0 then return {-err} end
if redis.call('HEXISTS', index_key(dir), name) == 1 then return {-EEXIST} end

add_entry(dir, name, ino)
v[8], v[6] = tonumber(v[8]) + 1, NOW
redis.call('HSET', inode_key(ino), 'nlink', v[8], 'ctime', NOW)
touch(dir)
record('link', 0, ino, v[9])
return stat_reply(ino, v)
)lua";

// Shared by Unlink and Rmdir. KEYS: fsid, request id, now, directory, name,
// the directory's generation (0: any). Leaves `dir`, `name`, the named `ino`
// and its attributes `v`.
const char kRemoveChecks[] = R"lua(
local dir, name = KEYS[4], KEYS[5]
if name == '.' or name == '..' then return {-EINVAL} end
local err = check_dir(dir, tonumber(KEYS[6]))
if err ~= 0 then return {-err} end
local ino = redis.call('HGET', index_key(dir), name)
if not ino then return {-ENOENT} end
local v = read_inode(ino)
if not v then return {-EIO} end
)lua";

const char kUnlinkBody[] = R"lua(
-- A directory goes with Rmdir only, which checks that it is empty: unlinked,
-- everything below it would be cut off from the tree. The kernel asks for
-- no such thing, but a client whose view of the name is stale may.
if is_dir(tonumber(v[1])) then return {-EISDIR} end
del_entry(dir, name, ino)
redis.call('HSET', inode_key(ino), 'nlink', tonumber(v[8]) - 1, 'ctime', NOW)
touch(dir)
record('unlink', 0)
return {0}
)lua";

const char kRmdirBody[] = R"lua(
local index = index_key(ino)
local t = type_of(index)
if t ~= 'hash' and t ~= 'none' then return {-EIO} end
-- Also the answer for a name that is not a directory: it has no index.
if t == 'none' or redis.call('HLEN', index) ~= 2 then return {-ENOTEMPTY} end

del_entry(dir, name, ino)
redis.call('DEL', list_key(ino), index)
redis.call('HSET', inode_key(ino), 'nlink', tonumber(v[8]) - 1, 'ctime', NOW)
touch(dir)
record('rmdir', 0)
return {0}
)lua";

// KEYS: fsid, request id, now, directory, name, new directory, new name,
// the generations of the two directories (0: any), and for a directory
// moved below a deep one, the count of directory moves at which the caller
// found the way up from the new directory to the root free of the moved
// directory, and that directory ('' and '' before), and '1' to walk the
// whole way up in this script. Replies {1, where the walk up stopped, the
// count of moves, the moved directory} when the walk up needs more steps
// (see kAncestorsBody), and changes nothing then.
const char kRenameBody[] = R"lua(
local done = replayed('rename')
if done then return done end
local from, name, to, new_name = KEYS[4], KEYS[5], KEYS[6], KEYS[7]
if name == '.' or name == '..' or new_name == '.' or new_name == '..' then return {-EINVAL} end
local err = check_dir(from, tonumber(KEYS[8]))
if err ~= 0 then return {-err} end
err = check_dir(to, tonumber(KEYS[9]))
if err ~= 0 then return {-err} end
local src = redis.call('HGET', index_key(from), name)
if not src then return {-ENOENT} end
if from == to and name == new_name then return {0} end
local sv = read_inode(src)
if not sv then return {-EIO} end
local src_is_dir = is_dir(tonumber(sv[1]))
local old_parent
if src_is_dir then
  if check_dir(src) ~= 0 then return {-EIO} end
  old_parent = redis.call('HGET', index_key(src), '..')
  if not old_parent then return {-ENOENT} end
  -- A directory cannot move below itself: walk up from the destination,
  -- unless the caller did since the last move of a directory.
  local moves = dir_moves()
  if from ~= to and not (KEYS[10] == tostring(moves) and KEYS[11] == src) then
    local whole = KEYS[12] == '1'
    local found, at = walk_up(to, src, whole and MAX_DEPTH or WALK_STEP)
    if found == 'below' then return {-EINVAL} end
    if found == 'broken' or (found == 'more' and whole) then return {-EIO} end
    if found == 'more' then return {1, at, moves, src} end
  end
end
local dst = redis.call('HGET', index_key(to), new_name)
-- Two names of one inode: nothing to do, as rename(2) says.
if dst == src then return {0} end
local dv, dst_is_dir
if dst then
  dv = read_inode(dst)
  if not dv then return {-EEXIST} end
  dst_is_dir = is_dir(tonumber(dv[1]))
  -- As rename(2): a directory replaces only a directory, and a file only
  -- what is not one.
  if src_is_dir and not dst_is_dir then return {-ENOTDIR} end
  if dst_is_dir and not src_is_dir then return {-EISDIR} end
  if dst_is_dir and (type_of(index_key(dst)) ~= 'hash' or
                     redis.call('HLEN', index_key(dst)) ~= 2) then
    return {-ENOTEMPTY}
  end
end

if dst then
  del_entry(to, new_name, dst)
  redis.call('HSET', inode_key(dst), 'nlink', tonumber(dv[8]) - 1, 'ctime', NOW)
  -- The replaced directory is unreachable: its "." and ".." go with it.
  if dst_is_dir then redis.call('DEL', list_key(dst), index_key(dst)) end
end
del_entry(from, name, src)
add_entry(to, new_name, src)
redis.call('HSET', inode_key(src), 'ctime', NOW)
if src_is_dir and from ~= to then
  redis.call('HINCRBY', inode_key(1), 'dir_moves', 1)
  local key = entries_key(src)
  redis.call('ZREM', key, old_parent .. ' ..')
  redis.call('ZADD', key, 2, to .. ' ..')
  redis.call('HSET', index_key(src), '..', to)
end
touch(from)
if to ~= from then touch(to) end
record('rename', 0)
return {0}
)lua";

// The walk up of a rename, continued. KEYS: fsid, directory to walk up
// from, the moved directory. Replies {0} at the root, {-EINVAL} when the
// moved directory lies on the way, {-EIO} for a broken chain, or {1, where
// it stopped}; each with the count of directory moves after it.
const char kAncestorsBody[] = R"lua(
local found, at = walk_up(KEYS[2], KEYS[3], WALK_STEP)
local codes = {root = 0, below = -EINVAL, broken = -EIO}
if found == 'more' then return {1, dir_moves(), at} end
return {codes[found], dir_moves()}
)lua";

// KEYS: fsid, directory, cookie, with stats ('1') or not, the directory's
// generation (0: any). One page costs O(log N + PAGE) for a
// directory of N entries: for a million entries, about 20 skip-list steps to
// find the cookie, then the page itself, wherever the page lies. KEYS[4] '1'
// asks for each entry's attributes as well. Replies {0, member, cookie,
// about, ...} where `about` is the inode's mode, or with KEYS[4] its
// stat_reply (the mode for "." and ".."); 0 when the inode has no record.
const char kReaddirBody[] = R"lua(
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
)lua";

// KEYS: fsid, request id, now, ino, generation.
const char kForgetBody[] = R"lua(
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
local bitmap = FS .. ':inode_bitmap'
local t = type_of(bitmap)
if t ~= 'string' and t ~= 'none' then return {-EIO} end

redis.call('DEL', inode_key(ino), list_key(ino), index_key(ino))
redis.call('SETBIT', bitmap, ino, 0)
local hint = tonumber(redis.call('HGET', inode_key(1), 'bitmap_hint')) or 0
if math.floor(ino / 8) < hint then
  redis.call('HSET', inode_key(1), 'bitmap_hint', math.floor(ino / 8))
end
record('forget', 0)
return {0}
)lua";

// First step of Mkfs, KEYS: fsid, force ('1') or not. Removes the root, so
// that the filesystem answers -ENODEV from here on, and returns the last
// generation it handed out, so that the new filesystem's generations stay
// above it. A filesystem that exists is erased only when forced: -EEXIST
// otherwise, and nothing changes.
const char kMkfsBegin[] = R"lua(
local root = KEYS[1] .. ':inode:1'
if KEYS[2] ~= '1' and redis.call('EXISTS', root) == 1 then return -EEXIST end
local last = 0
if redis.call('TYPE', root)['ok'] == 'hash' then
  last = tonumber(redis.call('HGET', root, 'last_generation')) or 0
end
redis.call('DEL', root)
return last
)lua";

// Last step of Mkfs, after every other key of the filesystem is gone. KEYS:
// fsid, now, the last generation. A fresh bitmap in which only the
// never-used number 0 and the root are taken, and the root directory.
const char kMkfsEnd[] = R"lua(
local fs, now = KEYS[1], tonumber(KEYS[2])
local generation = math.max(now, (tonumber(KEYS[3]) or 0) + 1)
local bitmap, root = fs .. ':inode_bitmap', fs .. ':inode:1'
redis.call('DEL', bitmap, root, fs .. ':dirent:1', fs .. ':dirent:1:index')
redis.call('SETBIT', bitmap, 0, 1)
redis.call('SETBIT', bitmap, 1, 1)
redis.call('HSET', root, 'mode', 16877, 'uid', 0, 'gid', 0, 'size', 0, 'atime', now,
           'ctime', now, 'mtime', now, 'nlink', 0, 'generation', generation, 'version', 0,
           'last_generation', generation)
redis.call('ZADD', fs .. ':dirent:1', 1, '1 .', 2, '1 ..')
redis.call('HSET', fs .. ':dirent:1:index', '.', 1, '..', 1)
return 1
)lua";

const char kScan[] = "return redis.call('SCAN', KEYS[1], 'MATCH', KEYS[2], 'COUNT', KEYS[3])";
// UNLINK: a large directory's keys are freed in the background, not while
// the script holds Redis.
const char kDelete[] = "return redis.call('UNLINK', unpack(KEYS))";

// A script that only reads: its runs need no confirmation by the replicas.
Script query_script(const char* body) { return Script(lua_constants() + kPrelude + body, true); }

Script change_script(const std::string& body) {
  return Script(lua_constants() + kPrelude + kChangePrelude + body);
}

const Script& lookup_script() {
  static const Script s = query_script(kLookupBody);
  return s;
}
const Script& getattr_script() {
  static const Script s = query_script(kGetattrBody);
  return s;
}
const Script& readdir_script() {
  static const Script s = query_script(kReaddirBody);
  return s;
}
const Script& setattr_script() {
  static const Script s = change_script(kSetattrBody);
  return s;
}
const Script& flush_script() {
  static const Script s = change_script(kFlushBody);
  return s;
}
const Script& create_script() {
  static const Script s = change_script(kCreateBody);
  return s;
}
const Script& link_script() {
  static const Script s = change_script(kLinkBody);
  return s;
}
const Script& unlink_script() {
  static const Script s =
      change_script(std::string("local done = replayed('unlink')\nif done then return done end\n") +
                    kRemoveChecks + kUnlinkBody);
  return s;
}
const Script& rmdir_script() {
  static const Script s =
      change_script(std::string("local done = replayed('rmdir')\nif done then return done end\n") +
                    kRemoveChecks + kRmdirBody);
  return s;
}
const Script& rename_script() {
  static const Script s = change_script(kRenameBody);
  return s;
}
const Script& ancestors_script() {
  static const Script s = query_script(kAncestorsBody);
  return s;
}
const Script& forget_script() {
  static const Script s = change_script(kForgetBody);
  return s;
}
const Script& mkfs_begin_script() {
  static const Script s(lua_constants() + kMkfsBegin);
  return s;
}
const Script& mkfs_end_script() {
  static const Script s(kMkfsEnd);
  return s;
}
const Script& scan_script() {
  static const Script s(kScan, true);
  return s;
}
const Script& delete_script() {
  static const Script s(kDelete);
  return s;
}

bool is_text(const redisReply* r) { return r != nullptr && r->type == REDIS_REPLY_STRING; }
bool is_integer(const redisReply* r) { return r != nullptr && r->type == REDIS_REPLY_INTEGER; }

// Inode numbers travel as signed 32-bit numbers: only the low 32 bits count.
std::string wire(unsigned long v) {
  return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(v)));
}

std::string now_text() { return std::to_string(static_cast<int32_t>(time(nullptr))); }

// A whole decimal number of a text reply element; false for anything else.
bool read_number(const redisReply* r, int64_t* out) {
  if (!is_text(r) || r->len == 0 || r->len > 20) return false;
  const std::string text(r->str, r->len);
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

// The result that heads a script's reply: 0, a count or a negated errno
// value; -EIO for a reply that is not one of our tables.
int head_of(const redisReply* r) {
  if (r->type != REDIS_REPLY_ARRAY || r->elements == 0 || !is_integer(r->element[0]) ||
      r->element[0]->integer < INT32_MIN || r->element[0]->integer > INT32_MAX) {
    return -EIO;
  }
  return static_cast<int>(r->element[0]->integer);
}

// The attributes of a reply made by stat_reply; false when it is not one.
bool read_stat(const redisReply* r, Backend::StatPtr* out) {
  if (r->elements != 15) return false;
  int64_t n[10];
  for (int i = 0; i < 10; i++) {
    if (!read_number(r->element[i + 1], &n[i])) return false;
  }
  auto stat = std::make_unique<InodeStat>();
  stat->set_ino(static_cast<int32_t>(n[0]));
  stat->set_mode(static_cast<int32_t>(n[1]));
  stat->set_uid(static_cast<int32_t>(n[2]));
  stat->set_gid(static_cast<int32_t>(n[3]));
  stat->set_size(static_cast<int32_t>(n[4]));
  stat->set_atime(static_cast<int32_t>(n[5]));
  stat->set_ctime(static_cast<int32_t>(n[6]));
  stat->set_mtime(static_cast<int32_t>(n[7]));
  stat->set_nlink(static_cast<int32_t>(n[8]));
  stat->set_generation(static_cast<int32_t>(n[9]));
  const redisReply* symlink = r->element[11];
  if (is_text(symlink)) stat->set_symlink(std::string(symlink->str, symlink->len));
  int64_t version = 0;
  if (r->element[12]->type != REDIS_REPLY_NIL && !read_number(r->element[12], &version)) {
    return false;
  }
  stat->set_version(version);
  const redisReply* object = r->element[13];
  if (is_text(object)) stat->set_object(std::string(object->str, object->len));
  if (!is_integer(r->element[14])) return false;
  stat->set_entries(static_cast<int32_t>(r->element[14]->integer));
  *out = std::move(stat);
  return true;
}

// The result of a script that answers attributes.
int stat_result(int r, const redisReply* reply, Backend::StatPtr* out) {
  if (r != 0) return r;
  r = head_of(reply);
  if (r != 0) return r;
  return read_stat(reply, out) ? 0 : -EIO;
}

// The result of a script that answers a result alone.
int plain_result(int r, const redisReply* reply) {
  if (r != 0) return r == -EAGAIN ? -EIO : r;
  return head_of(reply);
}

// True for a key of `fsid` that the erasing step of Mkfs deletes:
// "F:inode:N", "F:dirent:N", "F:dirent:N:index", "F:inode_bitmap" and
// "F:request:ID". A key pattern alone cannot tell these apart from keys of
// another filesystem whose fsid begins with "F:". A request id holds no
// colon, and every key of another filesystem G = "F:request:..." has one
// after G, so the request keys of G are never taken for those of F.
bool is_fs_key(const std::string& fsid, const char* key, size_t len) {
  if (len <= fsid.size() || memcmp(key, fsid.data(), fsid.size()) != 0 || key[fsid.size()] != ':') {
    return false;
  }
  std::string rest(key + fsid.size() + 1, len - fsid.size() - 1);
  if (rest == "inode_bitmap") return true;
  if (rest.compare(0, 8, "request:") == 0) return Backend::is_request_id(rest.substr(8));
  size_t pos;
  if (rest.compare(0, 6, "inode:") == 0) {
    pos = 6;
  } else if (rest.compare(0, 7, "dirent:") == 0) {
    pos = 7;
  } else {
    return false;
  }
  // N is written from a signed 32-bit number, so it may carry a sign.
  if (pos < rest.size() && rest[pos] == '-') pos++;
  size_t digits = pos;
  while (pos < rest.size() && rest[pos] >= '0' && rest[pos] <= '9') pos++;
  if (pos == digits) return false;
  if (pos == rest.size()) return true;
  return rest[0] == 'd' && rest.compare(pos, std::string::npos, ":index") == 0;
}

// fsid as a literal in a Redis key pattern.
std::string escape_pattern(const std::string& fsid) {
  std::string out;
  for (char c : fsid) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

Backend::Backend(const std::string& host, int port, const std::string& master_name,
                 const std::list<Sentinel>& sentinels)
    : Backend([&] {
        RedisPool::Options options;
        options.host = host;
        options.port = port;
        options.master_name = master_name;
        options.sentinels = sentinels;
        return options;
      }()) {}

Backend::Backend(const RedisPool::Options& redis, std::chrono::milliseconds retry_limit)
    : retry_limit(retry_limit), pool(new RedisPool(redis)) {}

Backend::~Backend() = default;

int Backend::eval(const Script& script, const std::vector<std::string>& args, ReplyPtr* reply) {
  return pool->Eval(script, args, !script.read_only, CallDeadline::Get(retry_limit), reply);
}

int Backend::Lookup(const std::string& fsid, Dir parent, const std::string& name, StatPtr* out) {
  ReplyPtr reply;
  int r = eval(lookup_script(), {fsid, wire(parent.ino), name, std::to_string(parent.generation)},
               &reply);
  return stat_result(r == -EAGAIN ? -EIO : r, reply.get(), out);
}

int Backend::GetInodeStat(const std::string& fsid, unsigned long ino, int32_t generation,
                          StatPtr* out) {
  ReplyPtr reply;
  int r = eval(getattr_script(), {fsid, wire(ino), std::to_string(generation)}, &reply);
  return stat_result(r, reply.get(), out);
}

int Backend::Setattr(const std::string& fsid, const std::string& request_id, int mask,
                     const InodeStat& wanted, StatPtr* out) {
  ReplyPtr reply;
  int r =
      eval(setattr_script(),
           {fsid, request_id, now_text(), wire(wanted.ino()), std::to_string(wanted.generation()),
            std::to_string(mask), std::to_string(wanted.mode()), std::to_string(wanted.uid()),
            std::to_string(wanted.gid()), std::to_string(wanted.size()),
            std::to_string(wanted.atime()), std::to_string(wanted.mtime())},
           &reply);
  return stat_result(r, reply.get(), out);
}

int Backend::Flush(const std::string& fsid, const std::string& request_id, unsigned long ino,
                   int32_t generation, int32_t size, StatPtr* out, bool keep_mtime,
                   int64_t base_version) {
  ReplyPtr reply;
  int r = eval(
      flush_script(),
      {fsid, request_id, now_text(), wire(ino), std::to_string(generation), std::to_string(size),
       keep_mtime ? "1" : "0", base_version < 0 ? std::string() : std::to_string(base_version)},
      &reply);
  return stat_result(r, reply.get(), out);
}

int Backend::CreateInode(const std::string& fsid, const std::string& request_id, Dir parent,
                         const std::string& name, unsigned int mode, unsigned int uid,
                         unsigned int gid, const std::string& target, StatPtr* out) {
  ReplyPtr reply;
  int r =
      eval(create_script(),
           {fsid, request_id, now_text(), wire(parent.ino), name,
            std::to_string(static_cast<int32_t>(mode)), std::to_string(static_cast<int32_t>(uid)),
            std::to_string(static_cast<int32_t>(gid)), target, std::to_string(parent.generation)},
           &reply);
  return stat_result(r == -EAGAIN ? -EIO : r, reply.get(), out);
}

int Backend::Link(const std::string& fsid, const std::string& request_id, unsigned long ino,
                  int32_t generation, Dir parent, const std::string& name, StatPtr* out) {
  ReplyPtr reply;
  int r = eval(link_script(),
               {fsid, request_id, now_text(), wire(ino), std::to_string(generation),
                wire(parent.ino), name, std::to_string(parent.generation)},
               &reply);
  return stat_result(r == -EAGAIN ? -EIO : r, reply.get(), out);
}

int Backend::Unlink(const std::string& fsid, const std::string& request_id, Dir parent,
                    const std::string& name) {
  ReplyPtr reply;
  int r = eval(
      unlink_script(),
      {fsid, request_id, now_text(), wire(parent.ino), name, std::to_string(parent.generation)},
      &reply);
  return plain_result(r, reply.get());
}

int Backend::Rmdir(const std::string& fsid, const std::string& request_id, Dir parent,
                   const std::string& name) {
  ReplyPtr reply;
  int r = eval(
      rmdir_script(),
      {fsid, request_id, now_text(), wire(parent.ino), name, std::to_string(parent.generation)},
      &reply);
  return plain_result(r, reply.get());
}

int Backend::Rename(const std::string& fsid, const std::string& request_id, Dir parent,
                    const std::string& name, Dir new_parent, const std::string& new_name) {
  std::vector<std::string> args = {fsid,
                                   request_id,
                                   now_text(),
                                   wire(parent.ino),
                                   name,
                                   wire(new_parent.ino),
                                   new_name,
                                   std::to_string(parent.generation),
                                   std::to_string(new_parent.generation),
                                   "",
                                   "",
                                   ""};
  for (int round = 0;; round++) {
    // Directories keep moving: one script that holds Redis for the whole
    // walk (up to kMaxDepth levels) is the way to finish.
    if (round == kWalkRounds) args[11] = "1";
    ReplyPtr reply;
    int r = eval(rename_script(), args, &reply);
    r = plain_result(r, reply.get());
    if (r != 1 || round == kWalkRounds) return r == 1 ? -EIO : r;
    // A deep destination: the walk up from it goes on in steps. Its outcome
    // holds as long as no directory moved meanwhile.
    if (reply->elements != 4 || !is_text(reply->element[1]) || !is_integer(reply->element[2]) ||
        !is_text(reply->element[3])) {
      return -EIO;
    }
    const std::string at(reply->element[1]->str, reply->element[1]->len);
    const long long moves = reply->element[2]->integer;
    const std::string src(reply->element[3]->str, reply->element[3]->len);
    r = walk_up(fsid, at, src, moves);
    if (r < 0) return r;
    if (r == 0) {
      args[9] = std::to_string(moves);
      args[10] = src;
    } else {
      VLOG(1) << "Rename walk starts over: a directory moved, fsid=" << fsid
              << " new_parent=" << new_parent.ino;
    }
  }
}

int Backend::walk_up(const std::string& fsid, std::string at, const std::string& src,
                     long long moves) {
  for (int walked = kWalkStep; walked < kMaxDepth; walked += kWalkStep) {
    ReplyPtr step;
    int r = eval(ancestors_script(), {fsid, at, src}, &step);
    r = plain_result(r, step.get());
    if (r < 0 && r != -EINVAL) return r;
    if (step->elements < 2 || !is_integer(step->element[1])) return -EIO;
    if (step->element[1]->integer != moves) return 1;
    if (r != 1) return r;
    if (step->elements != 3 || !is_text(step->element[2])) return -EIO;
    at.assign(step->element[2]->str, step->element[2]->len);
  }
  return -EIO;
}

int Backend::Readdir(const std::string& fsid, Dir dir, int32_t cookie,
                     google::protobuf::RepeatedPtrField<DirStat>* out, bool with_stats) {
  if (cookie < 0) return -EINVAL;
  ReplyPtr reply;
  int r = eval(readdir_script(),
               {fsid, wire(dir.ino), std::to_string(cookie), with_stats ? "1" : "0",
                std::to_string(dir.generation)},
               &reply);
  r = plain_result(r, reply.get());
  if (r != 0) return r;
  // Checked whole before anything is handed out.
  if (reply->elements % 3 != 1) return -EIO;
  struct Entry {
    const char* member;  // "INO NAME"
    int64_t cookie;
    int64_t mode;  // 0: the inode has no record
    StatPtr inode;
  };
  std::vector<Entry> entries;
  for (size_t i = 1; i < reply->elements; i += 3) {
    if (!is_text(reply->element[i])) return -EIO;
    Entry e{reply->element[i]->str, 0, 0, nullptr};
    if (!read_number(reply->element[i + 1], &e.cookie)) return -EIO;
    const redisReply* about = reply->element[i + 2];
    if (about->type == REDIS_REPLY_ARRAY) {
      if (!read_stat(about, &e.inode)) return -EIO;
      e.mode = e.inode->mode();
    } else if (is_integer(about)) {
      e.mode = about->integer;
    } else {
      return -EIO;
    }
    entries.push_back(std::move(e));
  }
  for (Entry& e : entries) {
    dirent entry;
    parse_dirent(e.member, &entry);
    DirStat* stat = out->Add();
    stat->set_ino(static_cast<int32_t>(entry.d_ino));
    stat->set_name(entry.d_name);
    stat->set_offset(static_cast<int32_t>(e.cookie));
    stat->set_type(static_cast<int32_t>(IFTODT(e.mode)));
    if (e.inode) *stat->mutable_inode() = std::move(*e.inode);
  }
  return 0;
}

int Backend::Forget(const std::string& fsid, const std::string& request_id, unsigned long ino,
                    int32_t generation) {
  ReplyPtr reply;
  int r = eval(forget_script(),
               {fsid, request_id, now_text(), wire(ino), std::to_string(generation)}, &reply);
  return plain_result(r, reply.get());
}

int Backend::erase_fs_keys(const std::string& fsid) {
  // SCAN in batches rather than one script: a script holds Redis for its
  // whole run, and a large filesystem would stall every other client.
  const std::string pattern = escape_pattern(fsid) + ":*";
  std::string cursor = "0";
  do {
    ReplyPtr reply;
    if (eval(scan_script(), {cursor, pattern, kScanBatch}, &reply) != 0 ||
        reply->type != REDIS_REPLY_ARRAY || reply->elements != 2 || !is_text(reply->element[0]) ||
        reply->element[1]->type != REDIS_REPLY_ARRAY) {
      return -EIO;
    }
    cursor.assign(reply->element[0]->str, reply->element[0]->len);
    std::vector<std::string> keys;
    const redisReply* found = reply->element[1];
    for (size_t i = 0; i < found->elements; i++) {
      const redisReply* key = found->element[i];
      if (is_text(key) && is_fs_key(fsid, key->str, key->len))
        keys.emplace_back(key->str, key->len);
    }
    ReplyPtr deleted;
    if (!keys.empty() &&
        (eval(delete_script(), keys, &deleted) != 0 || !is_integer(deleted.get()))) {
      return -EIO;
    }
  } while (cursor != "0");
  return 0;
}

int Backend::Mkfs(const std::string& fsid, bool force) {
  ReplyPtr begun;
  if (eval(mkfs_begin_script(), {fsid, force ? "1" : "0"}, &begun) != 0 ||
      !is_integer(begun.get())) {
    return -EIO;
  }
  if (begun->integer == -EEXIST) return -EEXIST;
  const std::string last = std::to_string(begun->integer);
  if (erase_fs_keys(fsid) != 0) return -EIO;
  ReplyPtr ended;
  if (eval(mkfs_end_script(), {fsid, now_text(), last}, &ended) != 0 || !is_integer(ended.get()) ||
      ended->integer != 1) {
    return -EIO;
  }
  return 0;
}

bool Backend::is_request_id(const std::string& text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    if (c < '!' || c > '~' || c == ':') return false;
  }
  return true;
}

int Backend::parse_dirent(const char* text, dirent* out) {
  memset(out, 0, sizeof(*out));
  out->d_ino = static_cast<ino_t>(static_cast<int32_t>(std::strtol(text, nullptr, 10)));
  const char* space = strchr(text, ' ');
  if (space != nullptr) {
    strncpy(out->d_name, space + 1, sizeof(out->d_name) - 1);
  }
  return 0;
}

}  // namespace zelkfs
