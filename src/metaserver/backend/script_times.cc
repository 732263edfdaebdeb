// How long the store's scripts hold Redis on a large directory and a deep
// tree: each phase runs one kind of operation against a private
// redis-server, and the longest single command that Redis spent on it is
// read from its SLOWLOG (which records every command here).
//
// Usage: store_script_times [ENTRIES] [DEPTH]   (defaults 100000 and 10000)
//
// Not a test: the figures depend on the machine. A script that grows with
// the size of a directory or of the filesystem shows as a phase whose
// longest command grows with ENTRIES.
#include <errno.h>
#include <hiredis/hiredis.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "metaserver/backend/backend.h"
#include "tests/util/redis_fixture.h"

namespace {

using zelkfs::Backend;
using zelkfs::testing::RedisServer;

const char kFs[] = "NS/bench/1";

// The deadline of each store operation: time enough for any, even the
// longest walk up a deep chain.
zelkfs::Deadline soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(30); }

// The longest command in the SLOWLOG since the last call, in microseconds,
// with its name; the log is emptied.
struct Longest {
  long long micros = 0;
  long long p99 = 0;  // of every command of the phase
  std::string command;
};

Longest take_longest(redisContext* redis) {
  Longest longest;
  std::vector<long long> all;
  auto* reply = static_cast<redisReply*>(redisCommand(redis, "SLOWLOG GET -1"));
  if (reply != nullptr && reply->type == REDIS_REPLY_ARRAY) {
    for (size_t i = 0; i < reply->elements; i++) {
      const redisReply* entry = reply->element[i];
      if (entry->type != REDIS_REPLY_ARRAY || entry->elements < 4) continue;
      const redisReply* args = entry->element[3];
      std::string name = args->elements > 0 ? args->element[0]->str : "";
      if (name == "SLOWLOG") continue;
      all.push_back(entry->element[2]->integer);
      if (entry->element[2]->integer > longest.micros) {
        longest.micros = entry->element[2]->integer;
        longest.command = name;
      }
    }
  }
  freeReplyObject(reply);
  freeReplyObject(redisCommand(redis, "SLOWLOG RESET"));
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    longest.p99 = all[all.size() * 99 / 100];
  }
  return longest;
}

int check(int r, const char* what) {
  if (r < 0) {
    fprintf(stderr, "%s failed: %d\n", what, r);
    exit(1);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? atoi(argv[1]) : 100000;
  const int depth = argc > 2 ? atoi(argv[2]) : 10000;
  RedisServer server;
  redisContext* redis = redisConnect("127.0.0.1", server.port());
  if (redis == nullptr || redis->err) {
    fprintf(stderr, "cannot reach redis-server\n");
    return 1;
  }
  freeReplyObject(redisCommand(redis, "CONFIG SET slowlog-log-slower-than 0"));
  freeReplyObject(redisCommand(redis, "CONFIG SET slowlog-max-len 1000000"));

  Backend backend("127.0.0.1", server.port(), "zelk", {});
  int id = 0;
  auto rid = [&id] { return "bench-" + std::to_string(id++); };
  Backend::StatPtr stat;
  auto make = [&](unsigned long dir, const std::string& name, unsigned int mode) {
    check(backend.CreateInode(soon(), kFs, rid(), dir, name, mode, 0, 0, "", &stat), "create");
    return static_cast<unsigned long>(stat->ino());
  };
  check(backend.Mkfs(soon(), kFs), "mkfs");
  const unsigned long big = make(1, "big", 040755);
  const unsigned long other = make(1, "other", 040755);
  std::mt19937 random(1);
  auto some_name = [&] { return "f" + std::to_string(random() % entries); };

  struct Phase {
    std::string what;
    int calls;
    std::function<void(int)> run;
  };
  std::vector<Phase> phases = {
      {"create " + std::to_string(entries) + " files in one directory", entries,
       [&](int i) { make(big, "f" + std::to_string(i), 0100644); }},
      {"lookup in it", 1000,
       [&](int) { check(backend.Lookup(soon(), kFs, big, some_name(), &stat), "lookup"); }},
      {"list it whole, pages of 1001", 1,
       [&](int) {
         int32_t cookie = 0;
         for (;;) {
           google::protobuf::RepeatedPtrField<zelkfs::DirStat> page;
           check(backend.Readdir(soon(), kFs, big, cookie, &page), "readdir");
           if (page.empty()) break;
           cookie = page.rbegin()->offset();
         }
       }},
      {"list it whole with attributes, pages of 128", 1,
       [&](int) {
         int32_t cookie = 0;
         for (;;) {
           google::protobuf::RepeatedPtrField<zelkfs::DirStat> page;
           check(backend.Readdir(soon(), kFs, big, cookie, &page, true), "readdir");
           if (page.empty()) break;
           cookie = page.rbegin()->offset();
         }
       }},
      {"rename within it", 1000,
       [&](int i) {
         check(backend.Rename(soon(), kFs, rid(), big, "f" + std::to_string(i), big,
                              "g" + std::to_string(i)),
               "rename");
       }},
      {"rename out of it", 1000,
       [&](int i) {
         check(backend.Rename(soon(), kFs, rid(), big, "g" + std::to_string(i), other,
                              "g" + std::to_string(i)),
               "rename");
       }},
      {"unlink and forget", 1000,
       [&](int i) {
         const std::string name = "g" + std::to_string(i);
         check(backend.Lookup(soon(), kFs, other, name, &stat), "lookup");
         const unsigned long ino = static_cast<unsigned long>(stat->ino());
         check(backend.Unlink(soon(), kFs, rid(), other, name), "unlink");
         check(backend.Forget(soon(), kFs, rid(), ino, 0), "forget");
       }},
      {"create with " + std::to_string(entries) + " inodes in use", 1000,
       [&](int i) { make(other, "n" + std::to_string(i), 0100644); }},
  };
  // A directory whose cookies reached 2^30 (after as many additions): the
  // additions that follow number its entries anew, a batch each.
  phases.push_back({"add to it once its cookies passed 2^30", 200, [&](int i) {
                      if (i == 0) {
                        const std::string key = std::string(kFs) + ":dirent:" + std::to_string(big);
                        freeReplyObject(redisCommand(redis, "ZADD %s 1073741825 %s", key.c_str(),
                                                     (std::to_string(big) + " last").c_str()));
                        freeReplyObject(
                            redisCommand(redis, "HSET %s:index last %lu", key.c_str(), big));
                        take_longest(redis);
                      }
                      make(big, "late" + std::to_string(i), 0100644);
                    }});
  // A chain of directories `depth` deep, then a directory moved from the
  // root to its bottom: the move walks up the whole chain to make sure the
  // directory is not moved below itself.
  unsigned long bottom = 1;
  phases.push_back({"mkdir a chain " + std::to_string(depth) + " deep", depth,
                    [&](int) { bottom = make(bottom, "d", 040755); }});
  phases.push_back({"rename a directory to the chain's bottom", 1, [&](int) {
                      make(1, "moved", 040755);
                      take_longest(redis);
                      check(backend.Rename(soon(), kFs, rid(), 1, "moved", bottom, "moved"),
                            "rename");
                    }});
  phases.push_back({"erase the filesystem (Mkfs, forced)", 1,
                    [&](int) { check(backend.Mkfs(soon(), kFs, true), "mkfs"); }});

  printf("%-52s %8s %9s %9s %13s  %s\n", "phase", "calls", "seconds", "p99 (us)", "longest (us)",
         "command");
  for (const Phase& p : phases) {
    take_longest(redis);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < p.calls; i++) p.run(i);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const Longest longest = take_longest(redis);
    printf("%-52s %8d %9.2f %9lld %13lld  %s\n", p.what.c_str(), p.calls, took.count(), longest.p99,
           longest.micros, longest.command.c_str());
  }
  redisFree(redis);
  return 0;
}
