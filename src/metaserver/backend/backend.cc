/*
 * Runs the metadata operations of the file system as Lua scripts in Redis and turns their replies
 * into protocol messages or negated errno values. A public method lists its arguments as texts and
 * hands them, with an operation from the table below, to run(), which goes through the connection
 * pool; a reader such as stat_result or names_result then checks the shape of the reply. Two
 * results are kept apart along the way: that of the run itself, and the one the script puts at the
 * head of its reply, looked at once the run gave 0. Rename and Mkfs need several scripts in a
 * fixed order, while Readdir, the mount list and the admin calls read longer replies made of
 * groups of equal size. The static assertions at the top tie the numbers shared with the scripts
 * to the C++ ones.
 */
#include "metaserver/backend/backend.h"

#include <errno.h>
#include <fcntl.h>
#include <glog/logging.h>
#include <hiredis/hiredis.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "lua_scripts.h"
#include "proto/setattr_mask.h"
#include "proto/wire.h"

namespace zelkfs {

namespace {

// A number of lua/constants.lua, looked up at compile time; LONG_MIN for a
// name it does not define.
constexpr bool same_text(const char* a, const char* b) {
  // Stops at the first difference or at the end of a, so b is not read past its own end. The last
  // comparison then decides: "PAGE" against "PAGES" stops with '\0' against 'S' and is unequal.
  while (*a != '\0' && *a == *b) {
    a++;
    b++;
  }
  return *a == *b;
}
constexpr long lua_constant(const char* name) {
  for (const LuaConstant& c : kLuaConstants) {
    if (same_text(c.name, name)) return c.value;
  }
  return LONG_MIN;
}

// The scripts see these numbers through lua/constants.lua: a change on
// either side that the other does not follow fails the build.
#define ZELKFS_LUA_SAME(name, value) \
  static_assert(lua_constant(name) == (value), "lua/constants.lua: " name " differs from C++")
// Errno values, file type bits and lock types come from the platform's headers while the scripts
// carry plain numbers. A new constant used on both sides needs a line here too, or nothing notices
// when the two drift apart.
ZELKFS_LUA_SAME("ENOENT", ENOENT);
ZELKFS_LUA_SAME("EIO", EIO);
ZELKFS_LUA_SAME("EEXIST", EEXIST);
ZELKFS_LUA_SAME("ENODEV", ENODEV);
ZELKFS_LUA_SAME("ENOTDIR", ENOTDIR);
ZELKFS_LUA_SAME("EISDIR", EISDIR);
ZELKFS_LUA_SAME("EINVAL", EINVAL);
ZELKFS_LUA_SAME("ENOSPC", ENOSPC);
ZELKFS_LUA_SAME("ENOTEMPTY", ENOTEMPTY);
ZELKFS_LUA_SAME("ESTALE", ESTALE);
ZELKFS_LUA_SAME("EOVERFLOW", EOVERFLOW);
ZELKFS_LUA_SAME("EPERM", EPERM);
ZELKFS_LUA_SAME("S_IFMT", S_IFMT);
ZELKFS_LUA_SAME("S_IFDIR", S_IFDIR);
ZELKFS_LUA_SAME("S_IFREG", S_IFREG);
ZELKFS_LUA_SAME("S_IFLNK", S_IFLNK);
ZELKFS_LUA_SAME("S_IFCHR", S_IFCHR);
ZELKFS_LUA_SAME("S_IFBLK", S_IFBLK);
ZELKFS_LUA_SAME("ENODATA", ENODATA);
ZELKFS_LUA_SAME("EBUSY", EBUSY);
ZELKFS_LUA_SAME("ADMIN_PAGE", Backend::kAdminPage);
ZELKFS_LUA_SAME("XATTR_CREATE", XATTR_CREATE);
ZELKFS_LUA_SAME("XATTR_REPLACE", XATTR_REPLACE);
ZELKFS_LUA_SAME("MAX_XATTRS", Backend::kMaxXattrs);
ZELKFS_LUA_SAME("MAX_XATTR_BYTES", Backend::kMaxXattrBytes);
ZELKFS_LUA_SAME("SET_MODE", kSetMode);
ZELKFS_LUA_SAME("SET_UID", kSetUid);
ZELKFS_LUA_SAME("SET_GID", kSetGid);
ZELKFS_LUA_SAME("SET_SIZE", kSetSize);
ZELKFS_LUA_SAME("SET_ATIME", kSetAtime);
ZELKFS_LUA_SAME("SET_MTIME", kSetMtime);
ZELKFS_LUA_SAME("SET_ATIME_NOW", kSetAtimeNow);
ZELKFS_LUA_SAME("SET_MTIME_NOW", kSetMtimeNow);
ZELKFS_LUA_SAME("PAGE", Backend::kReaddirPage);
ZELKFS_LUA_SAME("STATS_PAGE", Backend::kReaddirStatsPage);
ZELKFS_LUA_SAME("MAX_TARGET", static_cast<long>(Backend::kMaxTarget));
// kMaxField is also the upper bound that head_of puts on a result and AdminRepair on inode
// numbers, so the scripts and these checks share one limit.
ZELKFS_LUA_SAME("INT32_MAX", wire::kMaxField);
ZELKFS_LUA_SAME("F_RDLCK", F_RDLCK);
ZELKFS_LUA_SAME("F_WRLCK", F_WRLCK);
ZELKFS_LUA_SAME("F_UNLCK", F_UNLCK);
ZELKFS_LUA_SAME("EAGAIN", EAGAIN);
ZELKFS_LUA_SAME("ENOLCK", ENOLCK);
ZELKFS_LUA_SAME("MAX_LOCK_OWNERS", Backend::kMaxLockOwners);
ZELKFS_LUA_SAME("MAX_LOCK_RANGES", Backend::kMaxLockRanges);
#undef ZELKFS_LUA_SAME

// Levels one step of a rename's walk up covers, and the most it walks.
constexpr long kWalkStep = lua_constant("WALK_STEP");
constexpr long kMaxDepth = lua_constant("MAX_DEPTH");
// A name missing from the Lua constants arrives here as LONG_MIN and fails one of the two
// comparisons. The second one also makes sure that the loop in walk_up runs at least once.
static_assert(kWalkStep > 0 && kMaxDepth > kWalkStep, "lua/constants.lua: walk limits");
// Walks of one rename in steps that may start over because a directory
// moved meanwhile; the last attempt then walks the whole way in one script.
constexpr int kWalkRounds = 10;

// This test and the next take a null pointer and answer false, so a whole reply or one element can
// be tested without a null check before it.
bool is_text(const redisReply* r) { return r != nullptr && r->type == REDIS_REPLY_STRING; }
bool is_integer(const redisReply* r) { return r != nullptr && r->type == REDIS_REPLY_INTEGER; }

// An inode number as the scripts take it: it travels as a signed 32-bit
// number, so only the low 32 bits count.
std::string ino_text(unsigned long v) {
  // Cutting to 32 bits comes first, then the same bits are read as signed: 4294967295 becomes "-1"
  // and 4294967298 becomes "2". The replies carry the number in the same signed form.
  return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(v)));
}

// The current time as the scripts take it: "SECONDS.NANOSECONDS".
std::string now_text() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char text[48];
  // The nanoseconds are padded to nine digits because they stand as a decimal fraction: 12 s and 5
  // ns give "12.000000005", where an unpadded "12.5" would mean half a second.
  snprintf(text, sizeof(text), "%lld.%09ld", static_cast<long long>(now.tv_sec), now.tv_nsec);
  return text;
}

// A whole decimal number of a text reply element; false for anything else.
bool read_number(const redisReply* r, int64_t* out) {
  // The longest 64-bit number, -9223372036854775808, has 20 characters. The empty text is refused
  // here because strtoll would turn it into 0 without reporting anything.
  if (!is_text(r) || r->len == 0 || r->len > 20) return false;
  const std::string text(r->str, r->len);
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old value left here
  // would make a good number fail. The check of *end turns down a text with a tail, such as "12a".
  errno = 0;
  long long v = strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

// The result that heads a script's reply: 0, a count or a negated errno
// value; -EIO for a reply that is not one of our tables.
int head_of(const redisReply* r) {
  // The reply must not be null: callers come here only after the run gave 0. The range check makes
  // the cast to int below exact; a larger head becomes -EIO instead of wrapping into some other
  // errno value.
  if (r->type != REDIS_REPLY_ARRAY || r->elements == 0 || !is_integer(r->element[0]) ||
      r->element[0]->integer < INT32_MIN || r->element[0]->integer > wire::kMaxField) {
    return -EIO;
  }
  return static_cast<int>(r->element[0]->integer);
}

// A number of a reply that a record written before its field existed
// lacks: nil reads as 0.
bool read_optional(const redisReply* r, int64_t* out) {
  // Only nil counts as a missing field. An empty text goes on to read_number and fails, which
  // makes read_stat refuse the whole reply.
  if (r->type == REDIS_REPLY_NIL) {
    *out = 0;
    return true;
  }
  return read_number(r, out);
}

// The attributes of a reply made by stat_reply (lua/store.lua); false when
// it is not one. The int32 fields of the first protocol get values clamped
// into their range; the added ones the whole values.
bool read_stat(const redisReply* r, Backend::StatPtr* out) {
  // The caller has to know already that this is an array. Element 0 is the result; 1 to 10 are
  // inode number, mode, uid, gid, size, atime, ctime, mtime, link count and generation, so n[i] is
  // element i + 1. Then come symlink target 11, version 12, object 13, the three nanosecond parts
  // 14 to 16, device number 17 and entry count 18. A field added in the script has to move the 19
  // here along.
  if (r->elements != 19) return false;
  int64_t n[10];
  for (int i = 0; i < 10; i++) {
    if (!read_number(r->element[i + 1], &n[i])) return false;
  }
  // Nanoseconds of atime, ctime and mtime, the device number and the version.
  int64_t atime_ns, ctime_ns, mtime_ns, rdev, version;
  if (!read_optional(r->element[14], &atime_ns) || !read_optional(r->element[15], &ctime_ns) ||
      !read_optional(r->element[16], &mtime_ns) || !read_optional(r->element[17], &rdev) ||
      !read_optional(r->element[12], &version)) {
    return false;
  }
  // Everything that can fail is checked before the message is built, so *out stays as it was when
  // the answer is false. A negative device number would otherwise become a huge unsigned one in
  // the cast below.
  if (n[4] < 0 || rdev < 0 || !wire::valid_nsec(atime_ns) || !wire::valid_nsec(ctime_ns) ||
      !wire::valid_nsec(mtime_ns) || !is_integer(r->element[18])) {
    return false;
  }
  auto stat = std::make_unique<InodeStat>();
  stat->set_ino(static_cast<int32_t>(n[0]));
  stat->set_mode(static_cast<int32_t>(n[1]));
  stat->set_uid(static_cast<int32_t>(n[2]));
  stat->set_gid(static_cast<int32_t>(n[3]));
  wire::set_size(stat.get(), static_cast<wire::Size>(n[4]));
  wire::set_atime(stat.get(), timespec{static_cast<time_t>(n[5]), static_cast<long>(atime_ns)});
  wire::set_ctime(stat.get(), timespec{static_cast<time_t>(n[6]), static_cast<long>(ctime_ns)});
  wire::set_mtime(stat.get(), timespec{static_cast<time_t>(n[7]), static_cast<long>(mtime_ns)});
  stat->set_nlink(wire::clamp_to_field(n[8]));
  stat->set_generation(static_cast<int32_t>(n[9]));
  const redisReply* symlink = r->element[11];
  // A target that is not a text, such as nil, leaves the field unset and is no error; the object
  // below is treated alike.
  if (is_text(symlink)) stat->set_symlink(std::string(symlink->str, symlink->len));
  stat->set_version(version);
  const redisReply* object = r->element[13];
  if (is_text(object)) stat->set_object(std::string(object->str, object->len));
  stat->set_rdev(static_cast<uint64_t>(rdev));
  stat->set_entries(static_cast<int32_t>(r->element[18]->integer));
  *out = std::move(stat);
  return true;
}

// The result of a script that answers attributes.
int stat_result(int r, const redisReply* reply, Backend::StatPtr* out) {
  // The reply is looked at only after a run that gave 0. A head other than 0, even a positive one,
  // is returned as it is, so *out is filled only together with the result 0.
  if (r != 0) return r;
  r = head_of(reply);
  if (r != 0) return r;
  return read_stat(reply, out) ? 0 : -EIO;
}

// The result of a script that answers a result alone.
int plain_result(int r, const redisReply* reply) {
  if (r != 0) return r;
  // A positive head passes through to the caller. Rename and walk_up depend on that: both read 1
  // as "the walk is not finished".
  return head_of(reply);
}

// The names that follow the result of a reply.
int names_result(int r, const redisReply* reply, std::vector<std::string>* names) {
  // The head does not stop the reading of the names: with an error there, *names is still replaced
  // by what follows it, often nothing. A failed run or an element that is not a text leaves *names
  // alone.
  if (r != 0) return r;
  r = head_of(reply);
  std::vector<std::string> out;
  for (size_t i = 1; i < reply->elements; i++) {
    if (!is_text(reply->element[i])) return -EIO;
    out.emplace_back(reply->element[i]->str, reply->element[i]->len);
  }
  *names = std::move(out);
  return r;
}

// The text of a reply element that may be a number or a text.
bool read_text(const redisReply* r, std::string* out) {
  // Redis sends a Lua number as an integer reply and a Lua string as a text, so one field can
  // arrive in either form, like the end of a lock range, which is a number or "inf".
  if (is_text(r)) {
    out->assign(r->str, r->len);
  } else if (is_integer(r)) {
    *out = std::to_string(r->integer);
  } else {
    return false;
  }
  return true;
}

}  // namespace

// One operation of the store: its script, and what the operation answers
// when the store gave no usable answer before its deadline (see backend.h).
struct StoreOperation {
  // The type stands outside the unnamed namespaces because Backend::run, a member with external
  // linkage, takes it as a parameter. The entries of the table below are file-local all the same.
  StoreOperation(const char* text, bool read_only, int unavailable)
      : script(text, read_only), unavailable(unavailable) {}
  const Script script;
  const int unavailable;  // -EAGAIN or -EIO
};

namespace {

// Whether a script only reads: its runs then need no confirmation by the
// replicas.
constexpr bool kReads = true;
constexpr bool kWrites = false;

// The store's operations: each one's script (lua/NAME.lua), whether it only
// reads, and what it answers when the store gave no usable answer before
// its deadline. This table is the one place where that answer is chosen:
// -EAGAIN for the operations on one inode's attributes that a client
// repeats as they are, -EIO for every other one.
const StoreOperation kLookup(kLookupScript, kReads, -EIO);
const StoreOperation kGetattr(kGetattrScript, kReads, -EAGAIN);
const StoreOperation kReaddir(kReaddirScript, kReads, -EIO);
const StoreOperation kSetattr(kSetattrScript, kWrites, -EAGAIN);
const StoreOperation kFlush(kFlushScript, kWrites, -EAGAIN);
const StoreOperation kCreate(kCreateScript, kWrites, -EIO);
const StoreOperation kLink(kLinkScript, kWrites, -EIO);
const StoreOperation kUnlink(kUnlinkScript, kWrites, -EIO);
const StoreOperation kRmdir(kRmdirScript, kWrites, -EIO);
const StoreOperation kRename(kRenameScript, kWrites, -EIO);
const StoreOperation kRenameWalk(kRenameWalkScript, kReads, -EIO);
const StoreOperation kForget(kForgetScript, kWrites, -EIO);
const StoreOperation kMkfsBegin(kMkfsBeginScript, kWrites, -EIO);
const StoreOperation kMkfsErase(kMkfsEraseScript, kWrites, -EIO);
const StoreOperation kMkfsEnd(kMkfsEndScript, kWrites, -EIO);
const StoreOperation kSetxattr(kSetxattrScript, kWrites, -EIO);
const StoreOperation kGetxattr(kGetxattrScript, kReads, -EIO);
const StoreOperation kListxattr(kListxattrScript, kReads, -EIO);
const StoreOperation kRemovexattr(kRemovexattrScript, kWrites, -EIO);
const StoreOperation kOpen(kOpenScript, kWrites, -EIO);
const StoreOperation kRelease(kReleaseScript, kWrites, -EIO);
// Since a store that does not answer gives -EIO here, an -EAGAIN out of Lock comes from the
// script's own head and means a conflicting lock. With -EAGAIN in this entry the two could not be
// told apart.
const StoreOperation kLock(kLockScript, kWrites, -EIO);
const StoreOperation kMountOpen(kMountOpenScript, kWrites, -EIO);
const StoreOperation kMountRenew(kMountRenewScript, kWrites, -EIO);
const StoreOperation kMountClose(kMountCloseScript, kWrites, -EIO);
const StoreOperation kMountList(kMountListScript, kReads, -EIO);
const StoreOperation kAdminScan(kAdminScanScript, kReads, -EIO);
const StoreOperation kAdminEntries(kAdminEntriesScript, kReads, -EIO);
const StoreOperation kAdminRepair(kAdminRepairScript, kWrites, -EIO);
const StoreOperation kAdminLoad(kAdminLoadScript, kWrites, -EIO);

}  // namespace

// Delegates to the constructor below. The lambda is there because the options have to be complete
// before the delegated constructor starts; whatever it does not set keeps the default of
// RedisPool::Options.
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

Backend::Backend(const RedisPool::Options& redis) : pool(new RedisPool(redis)) {}

Backend::~Backend() = default;

// Replaces just the -EAGAIN of the pool by the operation's own answer and passes other results on.
// An -EAGAIN that a script puts at the head of its reply is not seen here, because the head is
// read later by the caller's reader.
int Backend::run(const StoreOperation& op, const std::vector<std::string>& args, Deadline deadline,
                 ReplyPtr* reply) {
  int r = pool->Eval(op.script, args, true, deadline, reply);
  return r == -EAGAIN ? op.unavailable : r;
}

int Backend::Lookup(Deadline deadline, const std::string& fsid, Dir parent, const std::string& name,
                    StatPtr* out) {
  ReplyPtr reply;
  // Arguments reach a script by position, so this list and the script have to change together. A
  // lookup takes neither request id nor time, unlike the operations that change an inode, which
  // carry both right after fsid.
  int r = run(kLookup, {fsid, ino_text(parent.ino), name, std::to_string(parent.generation)},
              deadline, &reply);
  return stat_result(r, reply.get(), out);
}

int Backend::GetInodeStat(Deadline deadline, const std::string& fsid, unsigned long ino,
                          int32_t generation, StatPtr* out) {
  ReplyPtr reply;
  int r = run(kGetattr, {fsid, ino_text(ino), std::to_string(generation)}, deadline, &reply);
  return stat_result(r, reply.get(), out);
}

int Backend::Setattr(Deadline deadline, const std::string& fsid, const std::string& request_id,
                     int mask, const InodeStat& wanted, StatPtr* out) {
  ReplyPtr reply;
  wire::Size size = 0;
  // The size is decoded only when the mask asks for it, so a bad size in an unrelated change does
  // no harm; the script then gets 0 in its place. The other values are sent whatever the mask
  // says, and the mask goes with them.
  if ((mask & kSetSize) != 0 && wire::get_size(wanted, &size) != 0) return -EINVAL;
  const timespec atime = wire::get_atime(wanted);
  const timespec mtime = wire::get_mtime(wanted);
  // The seconds of both times come first and the nanoseconds of both follow at the end, so a time
  // is not a neighbouring pair in this list.
  int r = run(
      kSetattr,
      {fsid, request_id, now_text(), ino_text(wanted.ino()), std::to_string(wanted.generation()),
       std::to_string(mask), std::to_string(wanted.mode()), std::to_string(wanted.uid()),
       std::to_string(wanted.gid()), std::to_string(size), std::to_string(atime.tv_sec),
       std::to_string(mtime.tv_sec), std::to_string(atime.tv_nsec), std::to_string(mtime.tv_nsec)},
      deadline, &reply);
  return stat_result(r, reply.get(), out);
}

int Backend::Flush(Deadline deadline, const std::string& fsid, const std::string& request_id,
                   unsigned long ino, int32_t generation, int64_t size, StatPtr* out,
                   bool keep_mtime, int64_t base_version) {
  ReplyPtr reply;
  // A negative base version becomes an empty argument, meaning that none was given. Version 0 is a
  // real value and goes as "0"; it is also what read_stat reports for a record without a version.
  int r = run(kFlush,
              {fsid, request_id, now_text(), ino_text(ino), std::to_string(generation),
               std::to_string(size), keep_mtime ? "1" : "0",
               base_version < 0 ? std::string() : std::to_string(base_version)},
              deadline, &reply);
  return stat_result(r, reply.get(), out);
}

int Backend::CreateInode(Deadline deadline, const std::string& fsid, const std::string& request_id,
                         Dir parent, const std::string& name, unsigned int mode, unsigned int uid,
                         unsigned int gid, const std::string& target, StatPtr* out, uint64_t rdev,
                         const std::string& mount_id) {
  // read_stat reads the device number as a signed 64-bit value and refuses what does not fit.
  // Anything above INT64_MAX is therefore turned away before the script runs, as an inode created
  // with it could not be read back.
  if (rdev > static_cast<uint64_t>(INT64_MAX)) return -EINVAL;
  ReplyPtr reply;
  // Mode, uid and gid are written as signed 32-bit numbers, the form read_stat expects: uid
  // 4294967295 goes out as "-1" and keeps its bits on the way back.
  int r = run(kCreate,
              {fsid, request_id, now_text(), ino_text(parent.ino), name,
               std::to_string(static_cast<int32_t>(mode)),
               std::to_string(static_cast<int32_t>(uid)), std::to_string(static_cast<int32_t>(gid)),
               target, std::to_string(parent.generation), std::to_string(rdev), mount_id},
              deadline, &reply);
  return stat_result(r, reply.get(), out);
}

int Backend::Link(Deadline deadline, const std::string& fsid, const std::string& request_id,
                  unsigned long ino, int32_t generation, Dir parent, const std::string& name,
                  StatPtr* out) {
  ReplyPtr reply;
  int r = run(kLink,
              {fsid, request_id, now_text(), ino_text(ino), std::to_string(generation),
               ino_text(parent.ino), name, std::to_string(parent.generation)},
              deadline, &reply);
  return stat_result(r, reply.get(), out);
}

int Backend::Unlink(Deadline deadline, const std::string& fsid, const std::string& request_id,
                    Dir parent, const std::string& name) {
  ReplyPtr reply;
  int r = run(
      kUnlink,
      {fsid, request_id, now_text(), ino_text(parent.ino), name, std::to_string(parent.generation)},
      deadline, &reply);
  return plain_result(r, reply.get());
}

int Backend::Rmdir(Deadline deadline, const std::string& fsid, const std::string& request_id,
                   Dir parent, const std::string& name) {
  ReplyPtr reply;
  int r = run(
      kRmdir,
      {fsid, request_id, now_text(), ino_text(parent.ino), name, std::to_string(parent.generation)},
      deadline, &reply);
  return plain_result(r, reply.get());
}

int Backend::Rename(Deadline deadline, const std::string& fsid, const std::string& request_id,
                    Dir parent, const std::string& name, Dir new_parent,
                    const std::string& new_name) {
  // Built once, so the rounds below repeat the same request id and the same time. The last three
  // places start empty: 9 and 10 take the outcome of a finished walk, the move count and its
  // source, and 11 asks for the whole walk in one script.
  std::vector<std::string> args = {fsid,
                                   request_id,
                                   now_text(),
                                   ino_text(parent.ino),
                                   name,
                                   ino_text(new_parent.ino),
                                   new_name,
                                   std::to_string(parent.generation),
                                   std::to_string(new_parent.generation),
                                   "",
                                   "",
                                   ""};
  // Rounds 0 to 9 may go through walk_up, round 10 does not, so the script runs at most 11 times.
  // A walk that succeeds uses up a round as well: one run asks for it and the next presents its
  // outcome.
  for (int round = 0;; round++) {
    // Directories keep moving: one script that holds Redis for the whole
    // walk (up to MAX_DEPTH levels) is the way to finish.
    if (round == kWalkRounds) args[11] = "1";
    ReplyPtr reply;
    int r = run(kRename, args, deadline, &reply);
    r = plain_result(r, reply.get());
    // Results other than 1 are final, errors included. In the last round a 1 has no walk left to
    // start and becomes -EIO, so the caller of Rename does not get to see it.
    if (r != 1 || round == kWalkRounds) return r == 1 ? -EIO : r;
    // A deep destination: the walk up from it goes on in steps. Its outcome
    // holds as long as no directory moved meanwhile.
    if (reply->elements != 4 || !is_text(reply->element[1]) || !is_integer(reply->element[2]) ||
        !is_text(reply->element[3])) {
      return -EIO;
    }
    // Copies, because the reply ends with this round while args keeps the source text for the next
    // one. Element 1 is where the walk goes on, element 2 the count of directory moves that the
    // script saw.
    const std::string at(reply->element[1]->str, reply->element[1]->len);
    const long long moves = reply->element[2]->integer;
    const std::string src(reply->element[3]->str, reply->element[3]->len);
    // A negative result ends the rename and 0 lets the next round present the walk. With 1 the
    // count changed on the way, and the next run of the script supplies a new starting point and a
    // new count.
    r = walk_up(deadline, fsid, at, src, moves);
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

int Backend::walk_up(Deadline deadline, const std::string& fsid, std::string at,
                     const std::string& src, long long moves) {
  // Counting starts at one step because the rename script has covered the first levels itself. If
  // the limit were four steps, this loop would run three times. The limit also ends a chain of
  // parents that leads back to itself.
  for (long walked = kWalkStep; walked < kMaxDepth; walked += kWalkStep) {
    ReplyPtr step;
    int r = run(kRenameWalk, {fsid, at, src}, deadline, &step);
    r = plain_result(r, step.get());
    // -EINVAL is not returned at once: it is a verdict about the tree and counts only if no
    // directory moved since the walk began. The comparison below comes first and turns it into 1,
    // "start over", when the count differs.
    if (r < 0 && r != -EINVAL) return r;
    if (step->elements < 2 || !is_integer(step->element[1])) return -EIO;
    if (step->element[1]->integer != moves) return 1;
    if (r != 1) return r;
    if (step->elements != 3 || !is_text(step->element[2])) return -EIO;
    // Moves the starting point up for the next step. Each step is a script of its own, so other
    // clients get their turn at Redis in between, and that is why the move count is compared every
    // time.
    at.assign(step->element[2]->str, step->element[2]->len);
  }
  return -EIO;
}

int Backend::Readdir(Deadline deadline, const std::string& fsid, Dir dir, int32_t cookie,
                     google::protobuf::RepeatedPtrField<DirStat>* out, bool with_stats) {
  if (cookie < 0) return -EINVAL;
  ReplyPtr reply;
  int r = run(kReaddir,
              {fsid, ino_text(dir.ino), std::to_string(cookie), with_stats ? "1" : "0",
               std::to_string(dir.generation)},
              deadline, &reply);
  r = plain_result(r, reply.get());
  if (r != 0) return r;
  // Checked whole before anything is handed out.
  if (reply->elements % 3 != 1) return -EIO;
  struct Entry {
    // Points into the reply and is not a copy, so the entries must not outlive it. hiredis ends
    // its strings with '\0', which ParseDirent needs.
    const char* member;  // "INO NAME"
    int64_t cookie;
    int64_t mode;  // 0: the inode has no record
    StatPtr inode;
  };
  std::vector<Entry> entries;
  // Behind the head come groups of three: the member, its cookie, and either the attributes or the
  // bare mode. Two entries make 7 elements; an empty directory is the head alone, which adds
  // nothing and still answers 0.
  for (size_t i = 1; i < reply->elements; i += 3) {
    if (!is_text(reply->element[i])) return -EIO;
    Entry e{reply->element[i]->str, 0, 0, nullptr};
    if (!read_number(reply->element[i + 1], &e.cookie)) return -EIO;
    const redisReply* about = reply->element[i + 2];
    // The nested array has the layout of a whole attribute reply, so read_stat can take it. A bare
    // integer is accepted with stats requested too, and the entry then goes out without an inode.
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
    ParseDirent(e.member, &entry);
    // Adds behind whatever *out already holds. No check is left that could fail from here on, so
    // the caller gets the whole page or nothing.
    DirStat* stat = out->Add();
    stat->set_ino(static_cast<int32_t>(entry.d_ino));
    stat->set_name(entry.d_name);
    stat->set_offset(static_cast<int32_t>(e.cookie));
    // IFTODT keeps the file type bits of the mode: 0040755 gives 4, DT_DIR, and the mode 0 of an
    // inode without a record gives DT_UNKNOWN.
    stat->set_type(static_cast<int32_t>(IFTODT(e.mode)));
    if (e.inode) *stat->mutable_inode() = std::move(*e.inode);
  }
  return 0;
}

int Backend::Forget(Deadline deadline, const std::string& fsid, const std::string& request_id,
                    unsigned long ino, int32_t generation) {
  ReplyPtr reply;
  int r = run(kForget, {fsid, request_id, now_text(), ino_text(ino), std::to_string(generation)},
              deadline, &reply);
  return plain_result(r, reply.get());
}

int Backend::erase_fs_keys(Deadline deadline, const std::string& fsid) {
  std::string cursor = "0";
  // "0" both starts and ends the round trip, so the test has to follow the first run. The script
  // answers a bare text, the next cursor, and not a table with a head. One deadline covers all the
  // rounds together.
  do {
    ReplyPtr reply;
    if (run(kMkfsErase, {fsid, cursor}, deadline, &reply) != 0 || !is_text(reply.get())) {
      return -EIO;
    }
    cursor.assign(reply->str, reply->len);
  } while (cursor != "0");
  return 0;
}

int Backend::Setxattr(Deadline deadline, const std::string& fsid, const std::string& request_id,
                      unsigned long ino, int32_t generation, const std::string& name,
                      const std::string& value, int flags) {
  ReplyPtr reply;
  int r = run(kSetxattr,
              {fsid, request_id, now_text(), ino_text(ino), std::to_string(generation), name, value,
               std::to_string(flags)},
              deadline, &reply);
  return plain_result(r, reply.get());
}

int Backend::Getxattr(Deadline deadline, const std::string& fsid, unsigned long ino,
                      int32_t generation, const std::string& name, std::string* value) {
  ReplyPtr reply;
  int r = run(kGetxattr, {fsid, ino_text(ino), std::to_string(generation), name}, deadline, &reply);
  r = plain_result(r, reply.get());
  if (r != 0) return r;
  // An empty value is a text of length 0, so it passes and clears *value, whereas a failure leaves
  // *value untouched.
  if (reply->elements != 2 || !is_text(reply->element[1])) return -EIO;
  value->assign(reply->element[1]->str, reply->element[1]->len);
  return 0;
}

int Backend::Listxattr(Deadline deadline, const std::string& fsid, unsigned long ino,
                       int32_t generation, std::vector<std::string>* names) {
  ReplyPtr reply;
  int r = run(kListxattr, {fsid, ino_text(ino), std::to_string(generation)}, deadline, &reply);
  return names_result(r, reply.get(), names);
}

int Backend::Removexattr(Deadline deadline, const std::string& fsid, const std::string& request_id,
                         unsigned long ino, int32_t generation, const std::string& name) {
  ReplyPtr reply;
  int r = run(kRemovexattr,
              {fsid, request_id, now_text(), ino_text(ino), std::to_string(generation), name},
              deadline, &reply);
  return plain_result(r, reply.get());
}

int Backend::MountOpen(Deadline deadline, const std::string& fsid, const std::string& mount_id,
                       int64_t lease_ms, const MountInfo& info) {
  ReplyPtr reply;
  // The empty second argument holds the place that the request id has in other scripts and keeps
  // the time third. The other mount calls, Lock and the admin calls do the same.
  int r = run(
      kMountOpen,
      {fsid, "", now_text(), mount_id, std::to_string(lease_ms), info.host(), info.mount_point(),
       std::to_string(info.pid()), info.version(), std::to_string(info.start_time())},
      deadline, &reply);
  return plain_result(r, reply.get());
}

int Backend::MountRenew(Deadline deadline, const std::string& fsid, const std::string& mount_id,
                        int64_t lease_ms, std::vector<std::string>* released) {
  ReplyPtr reply;
  int r = run(kMountRenew, {fsid, "", now_text(), mount_id, std::to_string(lease_ms)}, deadline,
              &reply);
  return names_result(r, reply.get(), released);
}

int Backend::MountClose(Deadline deadline, const std::string& fsid, const std::string& mount_id,
                        std::vector<std::string>* released) {
  ReplyPtr reply;
  int r = run(kMountClose, {fsid, "", now_text(), mount_id}, deadline, &reply);
  return names_result(r, reply.get(), released);
}

int Backend::MountList(Deadline deadline, const std::string& fsid,
                       google::protobuf::RepeatedPtrField<MountInfo>* out) {
  ReplyPtr reply;
  int r = run(kMountList, {fsid, "", now_text()}, deadline, &reply);
  r = plain_result(r, reply.get());
  if (r != 0) return r;
  constexpr size_t kPerMount = 8;  // id, expiry, then the record's six fields
  // head_of has made sure of at least one element, so the subtraction cannot wrap. No mounts is 1
  // element and two mounts are 17; any other remainder means that the record and kPerMount no
  // longer agree.
  if ((reply->elements - 1) % kPerMount != 0) return -EIO;
  google::protobuf::RepeatedPtrField<MountInfo> mounts;
  for (size_t i = 1; i < reply->elements; i += kPerMount) {
    std::string text[kPerMount];
    for (size_t j = 0; j < kPerMount; j++) {
      if (!read_text(reply->element[i + j], &text[j])) return -EIO;
    }
    MountInfo* m = mounts.Add();
    m->set_mount_id(text[0]);
    // The numbers of a mount record are read leniently: a text without digits gives 0 and does not
    // fail the whole list.
    m->set_expires_ms(strtoll(text[1].c_str(), nullptr, 10));
    m->set_host(text[2]);
    m->set_mount_point(text[3]);
    m->set_pid(static_cast<int32_t>(strtol(text[4].c_str(), nullptr, 10)));
    m->set_version(text[5]);
    m->set_start_time(strtoll(text[6].c_str(), nullptr, 10));
    m->set_renewed_ms(strtoll(text[7].c_str(), nullptr, 10));
  }
  // The list is built aside and swapped in at the end, so an error halfway leaves the caller's
  // list as it was, and success replaces it instead of adding to it.
  out->Swap(&mounts);
  return 0;
}

int Backend::Open(Deadline deadline, const std::string& fsid, const std::string& request_id,
                  unsigned long ino, int32_t generation, const std::string& mount_id,
                  StatPtr* out) {
  ReplyPtr reply;
  int r = run(kOpen,
              {fsid, request_id, now_text(), ino_text(ino), std::to_string(generation), mount_id},
              deadline, &reply);
  return stat_result(r, reply.get(), out);
}

int Backend::Release(Deadline deadline, const std::string& fsid, const std::string& request_id,
                     unsigned long ino, int32_t generation, const std::string& mount_id) {
  ReplyPtr reply;
  int r = run(kRelease,
              {fsid, request_id, now_text(), ino_text(ino), std::to_string(generation), mount_id},
              deadline, &reply);
  return plain_result(r, reply.get());
}

int Backend::Lock(Deadline deadline, const std::string& fsid, unsigned long ino, int32_t generation,
                  const std::string& mount_id, uint64_t owner, int kind, const LockRange& lock,
                  bool test, LockRange* conflict) {
  // Kind 1 is a flock; kind 0 locks the given range. Testing for an unlock is refused because
  // there is nothing it could conflict with.
  if ((kind != 0 && kind != 1) ||
      (lock.type != F_RDLCK && lock.type != F_WRLCK && lock.type != F_UNLCK) ||
      (test && lock.type == F_UNLCK)) {
    return -EINVAL;
  }
  // A flock holds the whole file.
  const int64_t start = kind == 1 ? 0 : lock.start;
  const int64_t end = kind == 1 ? kLockToEnd : lock.end;
  // Comes after the flock case has replaced the range, so the caller's start and end do not matter
  // there. The end is inclusive here: bytes 0 to 99 go out as "0" and "100", and the single byte 5
  // to 5 is valid. kLockToEnd itself is not incremented.
  if (start < 0 || end < start) return -EINVAL;
  // The script's ranges are half-open: one past the last byte, or "inf".
  const std::string stop = end == kLockToEnd ? "inf" : std::to_string(end + 1);
  ReplyPtr reply;
  int r = run(kLock,
              {fsid, "", now_text(), ino_text(ino), std::to_string(generation), mount_id,
               std::to_string(owner), std::to_string(kind), std::to_string(lock.type),
               std::to_string(start), stop, std::to_string(lock.pid), test ? "1" : "0"},
              deadline, &reply);
  r = plain_result(r, reply.get());
  // -EAGAIN goes on because its reply describes the lock in the way. A 0 with the head alone is a
  // lock granted or released and leaves *conflict untouched; a 0 with five elements is the outcome
  // of a test.
  if (r != 0 && r != -EAGAIN) return r;
  if (reply->elements == 1 && r == 0) return 0;
  std::string from, to;
  if (reply->elements != 5 || !is_integer(reply->element[1]) ||
      !read_text(reply->element[2], &from) || !read_text(reply->element[3], &to) ||
      !is_integer(reply->element[4])) {
    return -EIO;
  }
  LockRange found;
  found.type = static_cast<int>(reply->element[1]->integer);
  found.start = strtoll(from.c_str(), nullptr, 10);
  // Back from half-open to inclusive: a stop of "100" becomes 99, and "inf" becomes kLockToEnd
  // again.
  found.end = to == "inf" ? kLockToEnd : strtoll(to.c_str(), nullptr, 10) - 1;
  found.pid = static_cast<int32_t>(reply->element[4]->integer);
  // As with F_GETLK, the type F_UNLCK says that nothing is in the way. The other fields are zeroed
  // so that they do not carry leftovers of the reply.
  if (found.type == F_UNLCK) found = LockRange{F_UNLCK, 0, 0, 0};
  *conflict = found;
  return r;
}

int Backend::Mkfs(Deadline deadline, const std::string& fsid, bool force) {
  ReplyPtr begun;
  // The scripts of Mkfs that begin and end answer a bare integer and not a table, hence the type
  // test on the reply itself. The order matters: begin can refuse with -EEXIST before a key is
  // erased, and the number it answers is handed to the end script once the erase loop is through.
  if (run(kMkfsBegin, {fsid, force ? "1" : "0"}, deadline, &begun) != 0 ||
      !is_integer(begun.get())) {
    return -EIO;
  }
  if (begun->integer == -EEXIST) return -EEXIST;
  const std::string last = std::to_string(begun->integer);
  if (erase_fs_keys(deadline, fsid) != 0) return -EIO;
  ReplyPtr ended;
  if (run(kMkfsEnd, {fsid, now_text(), last}, deadline, &ended) != 0 || !is_integer(ended.get()) ||
      ended->integer != 1) {
    return -EIO;
  }
  return 0;
}

namespace {

// The numbers of an array reply element, or false.
bool read_int(const redisReply* r, int64_t* out) {
  // Takes an integer reply as well as a decimal text, because a script may compute a number or
  // pass on one it read from the store as text.
  if (is_integer(r)) {
    *out = r->integer;
    return true;
  }
  return read_number(r, out);
}

// Pairs of texts of an array reply element into *out; false for another shape.
bool read_fields(const redisReply* r, google::protobuf::RepeatedPtrField<StoredField>* out) {
  // Names and values alternate, so the count must be even; an empty array is valid and adds
  // nothing. On false, *out may hold the pairs read so far, so callers fill a message which they
  // drop on failure.
  if (r->type != REDIS_REPLY_ARRAY || r->elements % 2 != 0) return false;
  for (size_t i = 0; i < r->elements; i += 2) {
    if (!is_text(r->element[i]) || !is_text(r->element[i + 1])) return false;
    StoredField* f = out->Add();
    f->set_name(r->element[i]->str, r->element[i]->len);
    f->set_value(r->element[i + 1]->str, r->element[i + 1]->len);
  }
  return true;
}

}  // namespace

int Backend::AdminScan(Deadline deadline, const std::string& fsid, int64_t start, int span,
                       AdminScanReply* out) {
  ReplyPtr reply;
  // The span is forced into 0 to kAdminScanSpan: -5 becomes 0 and a too large request gets the
  // limit, neither of them an error. This bounds how much one script is asked to scan.
  int r = run(kAdminScan,
              {fsid, "", now_text(), std::to_string(start),
               std::to_string(std::max(0, std::min(span, kAdminScanSpan))),
               std::to_string(kAdminScanBudget)},
              deadline, &reply);
  r = plain_result(r, reply.get());
  if (r != 0) return r;
  int64_t allocated, end, next;
  if (reply->elements < 4 || !read_int(reply->element[1], &allocated) ||
      !read_int(reply->element[2], &end) || !read_int(reply->element[3], &next)) {
    return -EIO;
  }
  AdminScanReply scanned;
  scanned.set_allocated(allocated);
  scanned.set_end(end);
  scanned.set_next(next);
  // From element 4 on there is an array of eight per inode: number, allocation bit, record type,
  // fields, extended attributes, entry count, indexed count and open mounts. Any other shape fails
  // the whole reply, and *out keeps its old content.
  for (size_t i = 4; i < reply->elements; i++) {
    const redisReply* item = reply->element[i];
    int64_t ino, bit, entries, indexed, opens;
    std::string type;
    if (item->type != REDIS_REPLY_ARRAY || item->elements != 8 ||
        !read_int(item->element[0], &ino) || !read_int(item->element[1], &bit) ||
        !read_text(item->element[2], &type) || !read_int(item->element[5], &entries) ||
        !read_int(item->element[6], &indexed) || !read_int(item->element[7], &opens)) {
      return -EIO;
    }
    StoredInode* in = scanned.add_inodes();
    in->set_ino(ino);
    in->set_allocated(bit != 0);
    in->set_record_type(type);
    if (!read_fields(item->element[3], in->mutable_fields()) ||
        !read_fields(item->element[4], in->mutable_xattrs())) {
      return -EIO;
    }
    in->set_entries(entries);
    in->set_indexed(indexed);
    in->set_open_mounts(opens);
  }
  out->Swap(&scanned);
  return 0;
}

int Backend::AdminEntries(Deadline deadline, const std::string& fsid, int64_t dir, int64_t after,
                          AdminEntriesReply* out) {
  ReplyPtr reply;
  // The directory number goes out whole and not through ino_text, which would fold it into 32
  // bits.
  int r = run(kAdminEntries, {fsid, "", now_text(), std::to_string(dir), std::to_string(after)},
              deadline, &reply);
  r = plain_result(r, reply.get());
  if (r != 0) return r;
  int64_t more;
  // The size is tested before the subtraction, which would wrap for a single element. Behind the
  // head and the "more" flag come groups of four, number, name, cookie and index value, so two
  // entries make 10 elements.
  if (reply->elements < 2 || (reply->elements - 2) % 4 != 0 || !read_int(reply->element[1], &more)) {
    return -EIO;
  }
  AdminEntriesReply listed;
  listed.set_more(more != 0);
  for (size_t i = 2; i < reply->elements; i += 4) {
    int64_t ino, cookie, indexed;
    if (!read_int(reply->element[i], &ino) || !is_text(reply->element[i + 1]) ||
        !read_int(reply->element[i + 2], &cookie) || !read_int(reply->element[i + 3], &indexed)) {
      return -EIO;
    }
    StoredEntry* e = listed.add_entries();
    e->set_ino(ino);
    e->set_name(reply->element[i + 1]->str, reply->element[i + 1]->len);
    e->set_cookie(cookie);
    e->set_indexed(indexed);
  }
  out->Swap(&listed);
  return 0;
}

int Backend::AdminRepair(Deadline deadline, const std::string& fsid,
                         const AdminRepairRequest& repair, std::string* object) {
  // Cleared before any check, so an empty text after the call means that no object was named,
  // whatever the result is.
  object->clear();
  const char* kind = nullptr;
  switch (repair.kind()) {
    case AdminRepairRequest::DROP_ENTRY: kind = "drop_entry"; break;
    case AdminRepairRequest::SET_NLINK: kind = "nlink"; break;
    case AdminRepairRequest::SET_SUBDIRS: kind = "subdirs"; break;
    case AdminRepairRequest::SET_PARENT: kind = "parent"; break;
    case AdminRepairRequest::MARK_ALLOCATED: kind = "allocate"; break;
    case AdminRepairRequest::FREE_NUMBER: kind = "free"; break;
    case AdminRepairRequest::REMOVE_INODE: kind = "remove"; break;
    // A kind without a word for the script, for example from a peer with a longer enum, is refused
    // before the store is touched. A new kind needs its case here and its word in the script.
    default: return -EINVAL;
  }
  // The inode number has to be at least 1 while the directory may be 0. The bounds are needed
  // because both are wider than the 32-bit numbers the store works with and go out unchanged.
  if (repair.ino() <= 0 || repair.ino() > wire::kMaxField || repair.dir() < 0 ||
      repair.dir() > wire::kMaxField) {
    return -EINVAL;
  }
  ReplyPtr reply;
  std::vector<std::string> names;
  int r = run(kAdminRepair,
              {fsid, "", now_text(), kind, std::to_string(repair.ino()),
               std::to_string(repair.generation()), std::to_string(repair.dir()), repair.name(),
               std::to_string(repair.expect()), std::to_string(repair.value())},
              deadline, &reply);
  r = names_result(r, reply.get(), &names);
  if (r == 0 && !names.empty()) *object = names[0];
  return r;
}

int Backend::AdminLoad(Deadline deadline, const std::string& fsid, const AdminLoadRequest& batch) {
  // The batch becomes one flat list in which a count precedes each part of variable length, so the
  // script can tell where a part ends. Inode 7 with one field and no extended attributes is "I",
  // "7", "1", name, value, "0".
  std::vector<std::string> args = {fsid, "", now_text(), batch.first() ? "1" : "0"};
  for (const StoredInode& in : batch.inodes()) {
    args.insert(args.end(), {"I", std::to_string(in.ino()), std::to_string(in.fields_size())});
    for (const StoredField& f : in.fields()) args.insert(args.end(), {f.name(), f.value()});
    args.push_back(std::to_string(in.xattrs_size()));
    for (const StoredField& f : in.xattrs()) args.insert(args.end(), {f.name(), f.value()});
  }
  // The directories follow after all the inodes. Directory 7 with entry "a" for inode 8 at cookie
  // 3 is "E", "7", "1", "8", "a", "3".
  for (const LoadEntries& dir : batch.entries()) {
    args.insert(args.end(), {"E", std::to_string(dir.dir()), std::to_string(dir.entries_size())});
    for (const StoredEntry& e : dir.entries()) {
      args.insert(args.end(), {std::to_string(e.ino()), e.name(), std::to_string(e.cookie())});
    }
  }
  ReplyPtr reply;
  int r = run(kAdminLoad, args, deadline, &reply);
  return plain_result(r, reply.get());
}

bool Backend::IsRequestId(const std::string& text) {
  // From 1 to 64 characters. The empty text that the calls without a request id send is therefore
  // not a valid id itself.
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    // Accepts visible ASCII other than the colon: "a-1" passes, "a:1" and "a 1" do not. Bytes
    // above 127 fail one of the two bounds whether char is signed or not.
    if (c < '!' || c > '~' || c == ':') return false;
  }
  return true;
}

int Backend::ParseDirent(const char* text, dirent* out) {
  // The zeroed struct and the copy of at most one byte less than the buffer keep d_name
  // terminated; a longer name is cut.
  memset(out, 0, sizeof(*out));
  out->d_ino = static_cast<ino_t>(static_cast<int32_t>(std::strtol(text, nullptr, 10)));
  // Only the first space separates, so "12 a b" gives inode 12 and the name "a b"; strtol has
  // stopped at that same space. Without a space the name stays empty, and the result is 0 all the
  // same.
  const char* space = strchr(text, ' ');
  if (space != nullptr) {
    strncpy(out->d_name, space + 1, sizeof(out->d_name) - 1);
  }
  return 0;
}

}  // namespace zelkfs
