/*
 * Keeps filesystem metadata in Redis. An inode is a hash, the numbers in use form a bitmap, and a
 * directory is stored twice: a list of "ino name" entries that Readdir pages through and a hash
 * from name to number for lookups. Apart from Mkfs, an operation is one Lua script, which Redis
 * runs without interleaving other commands; the method then checks the reply's shape and maps it
 * to an errno or an InodeStat the caller owns. Creating a file spans several calls: the number is
 * allocated first, then the caller adds the link and raises nlink.
 */
#include "meta/backend/backend.h"

#include <errno.h>
#include <glog/logging.h>
#include <hiredis/hiredis.h>
#include <string.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace zelkfs {

namespace {

// Keys of a SCAN batch while erasing a filesystem.
constexpr char kScanBatch[] = "1000";

// HMGET answers with ten elements even when the hash does not exist, with nil for what is missing.
// GetInodeStat therefore detects an absent inode by its elements and not by the reply's type.
const Script kGetInodeStat(
    "local fsid = KEYS[1];local ino = KEYS[2];local inode_stat = redis.call('HMGET', "
    "fsid..':inode:'..ino, 'mode', 'uid', 'gid', 'size', 'atime', 'ctime', 'mtime', 'nlink', "
    "'generation', 'symlink');return inode_stat",
    true);

// The EXISTS test keeps HMSET from creating a partial inode for a number that is not in use.
// nlink, generation and symlink are not written, so a stale InodeStat can't overwrite a link count
// changed by kIncrNlink.
const Script kSetInodeStat(
    "local fsid = KEYS[1];local ino = KEYS[2];local key = fsid..':inode:'..ino;if "
    "redis.call('EXISTS', key) == 0 then return false end;redis.call('HMSET', key, 'mode', "
    "KEYS[3], 'size', KEYS[4], 'uid', KEYS[5], 'gid', KEYS[6], 'mtime', KEYS[7], 'ctime', "
    "KEYS[8], 'atime', KEYS[9]);return 1");

// The name and its attributes are read in one script, so a rename can't slip in between. Elements
// 1 to 9 are the attributes, then come the number, the entry count and the symlink target. A
// missing target is false in Lua and becomes a nil element, so the array still has 12. An unknown
// name gives a nil reply.
const Script kLookupInodeStat(
    "local fsid = KEYS[1];local ino = KEYS[2];local name = KEYS[3];local lookup_ino = "
    "redis.call('HGET', fsid..':dirent:'..ino..':index', name);if not lookup_ino then return "
    "false end;local info = redis.call('HMGET', fsid..':inode:'..lookup_ino, 'mode', 'uid', "
    "'gid', 'size', 'atime', 'ctime', 'mtime', 'nlink', 'generation');info[10] = "
    "lookup_ino;info[11] = redis.call('HLEN', fsid..':dirent:'..lookup_ino..':index');info[12] "
    "= redis.call('HGET', fsid..':inode:'..lookup_ino, 'symlink');return info",
    true);

// BITPOS finds the lowest clear bit; with bit 0 taken by kMkfs the first number is 1, and freed
// numbers are reused. Finding and setting the bit in one script keeps two clients from getting the
// same number. generation is the creation time, so a number reused in a later second is told apart
// from its former owner.
const Script kAllocateInode(
    "local fsid = KEYS[1];local mode = KEYS[2];local uid = KEYS[3];local gid = KEYS[4];local "
    "time = KEYS[5];local ino = redis.call('BITPOS', fsid..':inode_bitmap', 0);if ino == -1 "
    "then return false end;redis.call('SETBIT', fsid..':inode_bitmap', ino, "
    "1);redis.call('HMSET', fsid..':inode:'..ino, 'mode', mode, 'uid', uid, 'gid', gid, "
    "'size', 0, 'atime', time, 'ctime', time, 'mtime', time, 'nlink', 0, 'generation', "
    "time);return ino");

// An inode that still has links is left alone and its count returned, for example 2. At 0 the hash
// is deleted and the bit cleared, which frees the number for kAllocateInode.
const Script kDeallocateInode(
    "local fsid = KEYS[1];local ino = KEYS[2];local nlink = redis.call('HGET', "
    "fsid..':inode:'..ino, 'nlink');if tonumber(nlink) ~= 0 then return tonumber(nlink) "
    "end;redis.call('DEL', fsid..':inode:'..ino);redis.call('SETBIT', fsid..':inode_bitmap', "
    "ino, 0);return 0;");

const Script kSetSymlink(
    "local fsid = KEYS[1];local ino = KEYS[2];local target = KEYS[3];redis.call('HSET', "
    "fsid..':inode:'..ino, 'symlink', target);return 1;");

// The two entries go into both the list and the index. kDelDir relies on them: an index of exactly
// 2 names is an empty directory.
const Script kAddDir(
    "local fsid = KEYS[1];local parent = KEYS[2];local name = KEYS[3];local ino = "
    "KEYS[4];redis.call('RPUSH', fsid..':dirent:'..ino, ino..' .');redis.call('RPUSH', "
    "fsid..':dirent:'..ino, parent..' ..');redis.call('HSET', fsid..':dirent:'..ino..':index', "
    "'.' , ino);redis.call('HSET', fsid..':dirent:'..ino..':index', '..' , parent);return 1;");

const Script kDelDir(
    "local fsid = KEYS[1];local ino = KEYS[2];local n = redis.call('HLEN', "
    "fsid..':dirent:'..ino..':index');if n ~= 2 then return 0 end;redis.call('DEL', "
    "fsid..':dirent:'..ino..':index');redis.call('DEL', fsid..':dirent:'..ino);return 1;");

// HSETNX both tests and inserts, so an existing name is left as it is and the list gets no second
// entry. RPUSH returns the new list length, at least 1, which keeps 0 free to mean that the name
// exists.
const Script kAddLink(
    "local fsid = KEYS[1];local parent = KEYS[2];local name = KEYS[3];local ino = "
    "KEYS[4];local exist = redis.call('HSETNX', fsid..':dirent:'..parent..':index', name, "
    "ino);if exist == 0 then return exist end;local dirent = ino..' '..name;return "
    "redis.call('RPUSH', fsid..':dirent:'..parent, dirent)");

const Script kSetLink(
    "local fsid = KEYS[1];local parent = KEYS[2];local name = KEYS[3];local new_name = "
    "KEYS[4];local new_ino = KEYS[5];local ino = redis.call('HGET', "
    "fsid..':dirent:'..parent..':index', name);local old_ino = redis.call('HGET', "
    "fsid..':dirent:'..parent..':index', new_name);redis.call('HDEL', "
    "fsid..':dirent:'..parent..':index', name);redis.call('HSET', "
    "fsid..':dirent:'..parent..':index', new_name, new_ino);redis.call('LREM', "
    "fsid..':dirent:'..parent, 1, old_ino..' '..new_name);local dirent = new_ino..' "
    "'..new_name;redis.call('RPUSH', fsid..':dirent:'..parent, dirent)return 1");

// The list entry is matched by number and name; the index entry is removed just when it still
// points to ino. If the name now belongs to inode 7 instead of 5, deleting 5 drops "5 name" from
// the list and leaves the lookup of 7 working.
const Script kDelLink(
    "local fsid = KEYS[1];local parent = KEYS[2];local name = KEYS[3];local ino = "
    "KEYS[4];local lookup_ino = redis.call('HGET', fsid..':dirent:'..parent..':index', "
    "name);local dirent = ino..' '..name;redis.call('LREM', fsid..':dirent:'..parent, 1, "
    "dirent);if lookup_ino ~= ino then return 1 end;redis.call('HDEL', "
    "fsid..':dirent:'..parent..':index', name);return 1");

// One page: the entries at positions offset through offset + 1000.
const Script kReaddir(
    "local fsid = KEYS[1];local ino = KEYS[2];local offset = tonumber(KEYS[3]);local dirents "
    "= redis.call('LRANGE', fsid..':dirent:'..ino, offset, offset + 1000);return dirents;",
    true);

const Script kIncrNlink(
    "local fsid = KEYS[1];local ino = KEYS[2];local count = KEYS[3];return "
    "redis.call('HINCRBY', fsid..':inode:'..ino, 'nlink', count);");

// Runs after the inode hashes and directory keys are gone: a fresh bitmap in
// which only the never-used inode number 0 is taken.
const Script kMkfs(
    "local fsid = KEYS[1];redis.call('DEL', fsid..':inode_bitmap');redis.call('SETBIT', "
    "fsid..':inode_bitmap', 0, 1);return 1");

bool IsText(const redisReply* r) { return r != nullptr && r->type == REDIS_REPLY_STRING; }
bool IsInteger(const redisReply* r) { return r != nullptr && r->type == REDIS_REPLY_INTEGER; }
bool IsArrayOf(const redisReply* r, size_t n) {
  return r != nullptr && r->type == REDIS_REPLY_ARRAY && r->elements == n;
}

// Inode numbers and counts travel as signed 32-bit numbers: only the low 32
// bits of the value count.
int Wire(unsigned long v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
int Wire(long v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

std::string Arg(int v) { return std::to_string(v); }

// REQUIRES: IsText(r).
int32_t Number(const redisReply* r) {
  // A uid of 4294967295 passed to AllocateInode is stored as "-1", and strtol reads the sign back.
  return static_cast<int32_t>(std::strtol(r->str, nullptr, 10));
}

// Elements 0 to 8 of an HMGET reply, in the order the scripts ask for them.
// REQUIRES: they are all text.
void FillAttributes(const redisReply* r, InodeStat* stat) {
  stat->set_mode(Number(r->element[0]));
  stat->set_uid(Number(r->element[1]));
  stat->set_gid(Number(r->element[2]));
  stat->set_size(Number(r->element[3]));
  stat->set_atime(Number(r->element[4]));
  // ctime comes before mtime in both HMGET lists, the reverse of kSetInodeStat's arguments; the
  // indices here have to follow the lists.
  stat->set_ctime(Number(r->element[5]));
  stat->set_mtime(Number(r->element[6]));
  stat->set_nlink(Number(r->element[7]));
  stat->set_generation(Number(r->element[8]));
}

// True for a key of `fsid` that Mkfs erases: "F:inode:N", "F:dirent:N" and
// "F:dirent:N:index". A key pattern alone cannot tell these apart from keys
// of another filesystem whose fsid begins with "F:".
bool IsFsKey(const std::string& fsid, const char* key, size_t len) {
  if (len <= fsid.size() || memcmp(key, fsid.data(), fsid.size()) != 0 ||
      key[fsid.size()] != ':') {
    return false;
  }
  std::string rest(key + fsid.size() + 1, len - fsid.size() - 1);
  size_t pos;
  // For fsid F, "F:inode:12" and "F:dirent:12:index" match, "F:x:inode:12" does not.
  // "F:inode_bitmap" doesn't either; kMkfs deletes that one.
  if (rest.compare(0, 6, "inode:") == 0) {
    pos = 6;
  } else if (rest.compare(0, 7, "dirent:") == 0) {
    pos = 7;
  } else {
    return false;
  }
  // N is written by Lua from a signed 32-bit number, so it may carry a sign.
  if (pos < rest.size() && rest[pos] == '-') pos++;
  size_t digits = pos;
  while (pos < rest.size() && rest[pos] >= '0' && rest[pos] <= '9') pos++;
  if (pos == digits) return false;
  if (pos == rest.size()) return true;
  return rest[0] == 'd' && rest.compare(pos, std::string::npos, ":index") == 0;
}

// fsid as a literal in a Redis key pattern.
std::string EscapePattern(const std::string& fsid) {
  std::string out;
  for (char c : fsid) {
    // An fsid of a*b becomes a\*b; unescaped, the star would match keys of unrelated filesystems
    // and make the scan return them.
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
  return pool->Eval(script, args, true, CallDeadline::Get(retry_limit), reply);
}

int Backend::command(const std::vector<std::string>& argv, bool write, ReplyPtr* reply) {
  return pool->Command(argv, write, CallDeadline::Get(retry_limit), reply);
}

int Backend::GetInodeStat(const std::string& fsid, unsigned long ino, InodeStat** out) {
  ReplyPtr reply;
  int r = eval(kGetInodeStat, {fsid, Arg(Wire(ino))}, &reply);
  // -EAGAIN is passed through so the caller can tell it from other failures, which become -EIO.
  if (r == -EAGAIN) return -EAGAIN;
  if (r != 0 || !IsArrayOf(reply.get(), 10)) return -EIO;
  for (size_t i = 0; i < 9; i++) {
    if (!IsText(reply->element[i])) return -ENOENT;
  }
  auto stat = std::make_unique<InodeStat>();
  FillAttributes(reply.get(), stat.get());
  stat->set_ino(Wire(ino));
  const redisReply* symlink = reply->element[9];
  if (IsText(symlink)) stat->set_symlink(std::string(symlink->str, symlink->len));
  *out = stat.release();
  return 0;
}

int Backend::SetInodeStat(const std::string& fsid, unsigned long ino, InodeStat* stat) {
  return _SetInodeStat(fsid, ino, stat);
}

int Backend::_SetInodeStat(const std::string& fsid, unsigned long ino, InodeStat* stat) {
  ReplyPtr reply;
  // The order must match KEYS[3] to KEYS[9]: mode, size, uid, gid, mtime, ctime, atime. An absent
  // inode gives a nil reply, which is not an integer, and so -EIO.
  int r = eval(kSetInodeStat,
               {fsid, Arg(Wire(ino)), Arg(stat->mode()), Arg(stat->size()), Arg(stat->uid()),
                Arg(stat->gid()), Arg(stat->mtime()), Arg(stat->ctime()), Arg(stat->atime())},
               &reply);
  if (r == -EAGAIN) return -EAGAIN;
  return r == 0 && IsInteger(reply.get()) ? 0 : -EIO;
}

int Backend::LookupInodeStat(const std::string& fsid, unsigned long parent,
                             const std::string& name, InodeStat** out) {
  ReplyPtr reply;
  if (eval(kLookupInodeStat, {fsid, Arg(Wire(parent)), name}, &reply) == -EAGAIN) return -EIO;
  if (!IsArrayOf(reply.get(), 12)) return -ENOENT;
  for (size_t i = 0; i < 10; i++) {
    // The name exists but its inode hash lacks an attribute: that is an I/O error, where an
    // unknown name is -ENOENT.
    if (!IsText(reply->element[i])) return -EIO;
  }
  auto stat = std::make_unique<InodeStat>();
  FillAttributes(reply.get(), stat.get());
  stat->set_ino(Number(reply->element[9]));
  if (IsInteger(reply->element[10])) {
    // Counts "." and ".." too, so an empty directory reports 2; a file has no index and reports 0.
    stat->set_entries(static_cast<int32_t>(reply->element[10]->integer));
  }
  const redisReply* symlink = reply->element[11];
  if (IsText(symlink)) stat->set_symlink(std::string(symlink->str, symlink->len));
  *out = stat.release();
  return 0;
}

int Backend::AllocateInode(const std::string& fsid, unsigned int mode, unsigned int uid,
                           unsigned int gid, InodeStat** out) {
  return _AllocateInode(fsid, mode, uid, gid, out);
}

int Backend::_AllocateInode(const std::string& fsid, unsigned int mode, unsigned int uid,
                            unsigned int gid, InodeStat** out) {
  // Taken here and sent to the script, so the returned InodeStat matches the stored times without
  // reading them back.
  const int now = static_cast<int32_t>(time(nullptr));
  ReplyPtr reply;
  int r = eval(kAllocateInode,
               {fsid, Arg(static_cast<int>(mode)), Arg(static_cast<int>(uid)),
                Arg(static_cast<int>(gid)), Arg(now)},
               &reply);
  if (r != 0 || !IsInteger(reply.get())) return -EIO;
  auto stat = std::make_unique<InodeStat>();
  stat->set_ino(static_cast<int32_t>(reply->integer));
  stat->set_mode(static_cast<int32_t>(mode));
  stat->set_uid(static_cast<int32_t>(uid));
  stat->set_gid(static_cast<int32_t>(gid));
  stat->set_size(0);
  stat->set_atime(now);
  stat->set_mtime(now);
  stat->set_ctime(now);
  stat->set_generation(now);
  // The store keeps 0 until the caller names the inode and adds its link.
  stat->set_nlink(1);
  *out = stat.release();
  return 0;
}

int Backend::DeallocateInode(const std::string& fsid, unsigned long ino) {
  ReplyPtr reply;
  int r = eval(kDeallocateInode, {fsid, Arg(Wire(ino))}, &reply);
  if (r != 0 || !IsInteger(reply.get())) return -EIO;
  return static_cast<int>(reply->integer);
}

int Backend::SetSymlink(const std::string& fsid, unsigned long ino, const std::string& target) {
  ReplyPtr reply;
  int r = eval(kSetSymlink, {fsid, Arg(Wire(ino)), target}, &reply);
  return r == 0 && IsInteger(reply.get()) ? 0 : -EIO;
}

int Backend::AddDir(const std::string& fsid, unsigned long parent, const std::string& name,
                    unsigned long ino) {
  return _AddDir(fsid, parent, name, ino);
}

int Backend::_AddDir(const std::string& fsid, unsigned long parent, const std::string& name,
                     unsigned long ino) {
  ReplyPtr reply;
  int r = eval(kAddDir, {fsid, Arg(Wire(parent)), name, Arg(Wire(ino))}, &reply);
  return r == 0 && IsInteger(reply.get()) ? 0 : -EIO;
}

int Backend::DelDir(const std::string& fsid, unsigned long ino) {
  ReplyPtr reply;
  int r = eval(kDelDir, {fsid, Arg(Wire(ino))}, &reply);
  if (r != 0 || !IsInteger(reply.get())) return -EIO;
  return reply->integer == 0 ? -ENOTEMPTY : 0;
}

int Backend::AddLink(const std::string& fsid, unsigned long parent, const std::string& name,
                     unsigned long ino) {
  ReplyPtr reply;
  int r = eval(kAddLink, {fsid, Arg(Wire(parent)), name, Arg(Wire(ino))}, &reply);
  if (r != 0 || !IsInteger(reply.get())) return -EIO;
  return reply->integer == 0 ? -EEXIST : 0;
}

int Backend::SetLink(const std::string& fsid, unsigned long parent, const std::string& name,
                     const std::string& new_name, unsigned long new_ino) {
  ReplyPtr reply;
  int r = eval(kSetLink, {fsid, Arg(Wire(parent)), name, new_name, Arg(Wire(new_ino))}, &reply);
  return r == 0 && IsInteger(reply.get()) ? 0 : -EIO;
}

int Backend::DelLink(const std::string& fsid, unsigned long parent, const std::string& name,
                     unsigned long ino) {
  ReplyPtr reply;
  int r = eval(kDelLink, {fsid, Arg(Wire(parent)), name, Arg(Wire(ino))}, &reply);
  return r == 0 && IsInteger(reply.get()) ? 0 : -EIO;
}

// Hands over one page of at most 1001 entries. A caller goes on from offset plus the number
// received; an offset past the list's end gives an empty array, so the result is 0 with no
// callback made.
int Backend::Readdir(const std::string& fsid, unsigned long ino, long offset,
                     std::function<int(const char*, unsigned long)> callback) {
  ReplyPtr reply;
  int r = eval(kReaddir, {fsid, Arg(Wire(ino)), Arg(Wire(offset))}, &reply);
  if (r != 0 || reply->type != REDIS_REPLY_ARRAY) return -EIO;
  for (size_t i = 0; i < reply->elements; i++) {
    // LRANGE answers only text; anything else is not a listing.
    if (!IsText(reply->element[i])) return -EIO;
    // Lives for one turn of the loop, so the callback must copy d_name if it keeps it.
    dirent entry;
    parse_dirent(reply->element[i]->str, &entry);
    // The callback's result is not looked at: every entry is handed over.
    callback(entry.d_name, entry.d_ino);
  }
  return 0;
}

int Backend::IncrNlink(const std::string& fsid, unsigned long ino, int count) {
  ReplyPtr reply;
  int r = eval(kIncrNlink, {fsid, Arg(Wire(ino)), Arg(count)}, &reply);
  return r == 0 && IsInteger(reply.get()) ? 0 : -EIO;
}

int Backend::erase_fs_keys(const std::string& fsid) {
  // SCAN in batches from here rather than one script: a script holds Redis
  // for its whole run, and a large filesystem would stall every other client.
  const std::string pattern = EscapePattern(fsid) + ":*";
  // A SCAN starts at cursor 0 and is finished when Redis returns 0. An empty batch with a nonzero
  // cursor is not the end.
  std::string cursor = "0";
  do {
    ReplyPtr reply;
    if (command({"SCAN", cursor, "MATCH", pattern, "COUNT", kScanBatch}, false, &reply) != 0 ||
        !IsArrayOf(reply.get(), 2) || !IsText(reply->element[0]) ||
        reply->element[1]->type != REDIS_REPLY_ARRAY) {
      return -EIO;
    }
    cursor.assign(reply->element[0]->str, reply->element[0]->len);
    std::vector<std::string> argv = {"DEL"};
    const redisReply* keys = reply->element[1];
    for (size_t i = 0; i < keys->elements; i++) {
      const redisReply* key = keys->element[i];
      // The pattern for F also matches keys of a filesystem named F:x, so each key is checked
      // before it is put in the DEL.
      if (IsText(key) && IsFsKey(fsid, key->str, key->len)) argv.emplace_back(key->str, key->len);
    }
    ReplyPtr deleted;
    // DEL without a key is an error in Redis, so a batch with none is skipped. The deleted count
    // is not compared: SCAN may return a key twice.
    if (argv.size() > 1 && (command(argv, true, &deleted) != 0 || !IsInteger(deleted.get()))) {
      return -EIO;
    }
  } while (cursor != "0");
  return 0;
}

// Erases old keys before resetting the bitmap, so a number isn't handed out while its former inode
// or directory keys remain. The steps are separate calls; a failure part way leaves the filesystem
// unfinished, and a rerun begins by erasing again.
int Backend::Mkfs(const std::string& fsid) {
  if (erase_fs_keys(fsid) != 0) return -EIO;
  ReplyPtr reply;
  int r = eval(kMkfs, {fsid}, &reply);
  if (r != 0 || !IsInteger(reply.get()) || reply->integer != 1) return -EIO;

  InodeStat* created = nullptr;
  // With the bitmap just reset, the root gets number 1. 040755 is a directory with permissions
  // 0755.
  r = _AllocateInode(fsid, 040755, 0, 0, &created);
  if (r != 0) return r;
  std::unique_ptr<InodeStat> root(created);
  // The root is its own parent: both "." and ".." lead to 1.
  r = _AddDir(fsid, 1, "", static_cast<unsigned long>(root->ino()));
  if (r == 0) r = _SetInodeStat(fsid, static_cast<unsigned long>(root->ino()), root.get());
  return r;
}

int Backend::parse_dirent(const char* text, dirent* out) {
  memset(out, 0, sizeof(*out));
  // For "12 a b" this yields 12; the name starts after the first space, so "a b" keeps its own
  // space.
  out->d_ino = static_cast<ino_t>(static_cast<int32_t>(std::strtol(text, nullptr, 10)));
  const char* space = strchr(text, ' ');
  if (space != nullptr) {
    // The last byte stays 0 from memset, so a longer name is cut and still terminated.
    strncpy(out->d_name, space + 1, sizeof(out->d_name) - 1);
  }
  return 0;
}

}  // namespace zelkfs
