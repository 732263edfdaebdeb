/*
 * Checks a filesystem's records against each other and against the container's objects, and can
 * have the server repair what it finds. Checker first gathers: the inode scan fills a map of
 * nodes, and the directory listings add which entries name each inode. It then judges stored
 * counts, parents and generations by what was gathered, and lists the objects. Findings pile up in
 * the report, each with its repair request where there is one; paths are filled in afterwards and
 * repairs run last. Text, JSON and exit status are made from the finished report.
 */
#include "admin/fsck.h"

#include <errno.h>
#include <glog/logging.h>
#include <json/json.h>
#include <string.h>

#include <map>
#include <unordered_map>
#include <utility>

#include "admin/progress.h"
#include "admin/records.h"
#include "zelksds.hpp"

namespace zelkfs {

namespace {

// What the check keeps of one inode number.
struct Node {
  // Whether the number is marked as taken. This is kept apart from the record itself, so either
  // can exist without the other, and judge reports both cases.
  bool allocated = false;
  std::string record_type;
  InodeFields f;
  int64_t entries = 0;  // in its listing, from the scan
  // How many names the directory's index holds, from the scan; read_entries compares it with the
  // entries it sees.
  int64_t indexed = 0;
  int64_t open_mounts = 0;
  // From the entries of the live directories:
  int64_t names = 0;    // entries naming it, "." and ".." aside
  // 0 while no entry naming the inode was found, which path_of takes as the end of the way up.
  int64_t parent = 0;   // the first directory found naming it
  std::string name;     // that entry's name
  std::vector<int64_t> dir_parents;  // a directory's: every directory naming it
  int64_t dotdot = 0;   // a directory's ".."
  int64_t child_dirs = 0;
};

class Checker {
 public:
  Checker(Connection* connection, FsckReport* report) : connection(connection), report(report) {}

  // The order matters: judging needs the names counted by read_entries, and paths are filled in
  // only after check_objects has added its problems. Finding problems is not a failure; a nonzero
  // result means that the check itself could not be finished.
  int Run(bool repair) {
    int r = LiveMounts(connection, &report->live_mounts);
    if (r != 0) return r;
    ScanTotals totals;
    r = ScanTotalsOf(connection, &totals);
    if (r != 0) return r;
    if ((r = scan_inodes(totals.allocated)) != 0) return r;
    if ((r = reread_last_generation()) != 0) return r;
    if ((r = read_entries()) != 0) return r;
    judge();
    if ((r = check_objects()) != 0) return r;
    fill_paths();
    if (repair) apply_repairs();
    return 0;
  }

 private:
  // Builds the path from the end, following each node's first parent up to the root: inode 12
  // named "b" in 5, and 5 named "a" in the root, give "/b" and then "/a/b". A leading "?" marks a
  // path that does not reach the root; an inode that nothing names gets "".
  std::string path_of(int64_t ino) const {
    if (ino == 1) return "/";
    std::string path;
    int64_t at = ino;
    // A loop of parents must not hang the check: a path deeper than the
    // kernel would ever send is cut.
    for (int depth = 0; at != 1 && depth < 4096; depth++) {
      auto it = nodes.find(at);
      // Nothing names it: no path, or only the part below the break.
      if (it == nodes.end() || it->second.parent == 0) return path.empty() ? "" : "?" + path;
      path = "/" + it->second.name + path;
      at = it->second.parent;
    }
    return at == 1 ? path : "?" + path;
  }

  // The reference points into the report's vector, and the next add may move its elements. Callers
  // must be done with it before they add another problem.
  FsckProblem& add(const std::string& kind, int64_t ino, const std::string& detail) {
    FsckProblem p;
    p.kind = kind;
    p.ino = ino;
    p.detail = detail;
    report->problems.push_back(std::move(p));
    return report->problems.back();
  }

  // Prepares the request but sends nothing; apply_repairs does that. Along with the new value go
  // the value seen now and, for a usable record, its generation, so the request says which state
  // it was judged on. Callers dropping an entry set its directory and name themselves.
  void repair_with(FsckProblem* p, AdminRepairRequest::Kind kind, int64_t ino, int64_t expect,
                   int64_t value) {
    p->repairable = true;
    p->repair.set_fsid(connection->user_url());
    p->repair.set_kind(kind);
    p->repair.set_ino(ino);
    auto it = nodes.find(ino);
    if (it != nodes.end() && it->second.f.usable) {
      p->repair.set_generation(static_cast<int32_t>(it->second.f.generation));
    }
    p->repair.set_expect(expect);
    p->repair.set_value(value);
  }

  int scan_inodes(int64_t total) {
    Progress progress("checking inodes", "inodes", total);
    return ForEachInode(connection, [&](const StoredInode& in) {
      // The map is ordered by inode number, so problems come out in that order and "first" in
      // later steps means the lowest number.
      Node& n = nodes[in.ino()];
      n.allocated = in.allocated();
      n.record_type = in.record_type();
      n.f = ParseFields(in);
      n.entries = in.entries();
      n.indexed = in.indexed();
      n.open_mounts = in.open_mounts();
      progress.Add();
      return 0;
    });
  }

  // The root was read first; inodes made during the scan have generations
  // above what it said then. The highest handed out by the scan's end
  // bounds them all.
  int reread_last_generation() {
    AdminScanReply reply;
    const int r = ScanFrom(connection, 1, 1, &reply);
    if (r != 0) return r;
    // Only last_generation is replaced; everything else about the root stays as the first scan saw
    // it.
    if (reply.inodes_size() == 1 && reply.inodes(0).ino() == 1) {
      nodes[1].f.last_generation = ParseFields(reply.inodes(0)).last_generation;
    }
    return 0;
  }

  // Reads the listing of each live directory and lets on_entry record what it names. Directories
  // without a usable record are passed over, so what only they list counts as unnamed later.
  int read_entries() {
    int64_t dirs = 0;
    for (const auto& [ino, n] : nodes) dirs += n.f.usable && n.f.is_dir() ? 1 : 0;
    Progress progress("checking directories", "directories", dirs);
    for (auto& [ino, n] : nodes) {
      if (!n.f.usable || !n.f.is_dir()) continue;
      progress.Add();
      report->directories++;
      // A removed directory keeps its record until the last mount forgets
      // it; only "." and ".." may be left in it.
      if (ino != 1 && n.f.nlink == 0) {
        // The count includes "." and "..", so a removed directory with 5 entries is reported as
        // still listing 3.
        if (n.entries > 2) {
          add("removed_dir_has_entries", ino,
              "removed directory still lists " + std::to_string(n.entries - 2) + " entries");
        }
        continue;
      }
      // A C++17 lambda cannot capture the structured binding, so the number is copied into a plain
      // variable.
      const int64_t dir = ino;
      int64_t seen = 0;
      const int r = ForEachEntry(connection, dir, [&](const StoredEntry& e) {
        seen++;
        report->entries++;
        on_entry(dir, e);
        return 0;
      });
      if (r != 0) return r;
      // `seen` includes "." and "..". It is counted now while `indexed` dates from the scan, so a
      // directory changed in between by a live mount can show up here.
      if (seen != nodes[dir].indexed) {
        add("index_count", dir,
            "the listing holds " + std::to_string(seen) + " entries, the index " +
                std::to_string(nodes[dir].indexed) + " names");
      }
    }
    return 0;
  }

  // Records one entry on the inode it names and on the directory that lists it. "." and ".."
  // return early and so never count as names; ".." is only remembered, and judge_dir compares it
  // once the parents are known.
  void on_entry(int64_t dir, const StoredEntry& e) {
    if (e.indexed() != e.ino()) {
      add("index_mismatch", dir,
          "entry \"" + e.name() + "\" names inode " + std::to_string(e.ino()) +
              " in the listing, " + std::to_string(e.indexed()) + " in the index");
    }
    if (e.name() == ".") {
      if (e.ino() != dir) {
        add("dot", dir, "\".\" names inode " + std::to_string(e.ino()));
      }
      return;
    }
    if (e.name() == "..") {
      nodes[dir].dotdot = e.ino();
      return;
    }
    auto it = nodes.find(e.ino());
    // A hash record with unusable fields still counts as existing, so its entry is kept and the
    // record is reported by judge instead.
    if (it == nodes.end() || it->second.record_type != "hash") {
      FsckProblem& p = add("missing_inode", dir,
                           "entry \"" + e.name() + "\" names inode " + std::to_string(e.ino()) +
                               ", which does not exist");
      // The problem belongs to the directory, but the request carries the missing inode's number,
      // with the directory and the name added below.
      repair_with(&p, AdminRepairRequest::DROP_ENTRY, e.ino(), 0, 0);
      p.repair.set_dir(dir);
      p.repair.set_name(e.name());
      return;
    }
    Node& target = it->second;
    target.names++;
    // The first name found is enough for a path; further hard links only raise the count.
    if (target.parent == 0) {
      target.parent = dir;
      target.name = e.name();
    }
    if (target.f.usable && target.f.is_dir()) {
      target.dir_parents.push_back(dir);
      nodes[dir].child_dirs++;
    }
  }

  // Sorts each number by its record: none, not a hash, unusable, or good. The first three end
  // there, since their fields cannot be relied on; a good one goes through the general checks and
  // then those for its type. A number without a record is not counted in report->inodes.
  void judge() {
    std::map<int64_t, int64_t> generations;  // generation -> first inode with it
    int64_t last_generation = 0;
    auto root = nodes.find(1);
    if (root != nodes.end()) last_generation = root->second.f.last_generation;
    for (auto& [ino, n] : nodes) {
      if (n.record_type == "none") {
        if (n.allocated) {
          FsckProblem& p = add("free_number", ino, "number allocated without a record");
          // No record but a taken number: giving it back is the whole repair.
          repair_with(&p, AdminRepairRequest::FREE_NUMBER, ino, 0, 0);
        }
        continue;
      }
      report->inodes++;
      if (n.record_type != "hash") {
        add("unusable_record", ino, "the record is a " + n.record_type + ", not a hash");
        continue;
      }
      if (!n.f.usable) {
        add("bad_record", ino, "a field every record has is missing or not a number");
        continue;
      }
      if (!n.allocated) {
        FsckProblem& p =
            add("unallocated_record", ino, "a record whose number is free to be handed out again");
        // The remaining checks still run for this inode, so it can appear in the report more than
        // once.
        repair_with(&p, AdminRepairRequest::MARK_ALLOCATED, ino, 0, 0);
      }
      if (ino != 1) {
        // The root is exempt. With a last_generation of 40, an inode with 41 or 0 is reported;
        // there is no repair for it.
        if (n.f.generation <= 0 || n.f.generation > last_generation) {
          add("generation", ino,
              "generation " + std::to_string(n.f.generation) + " outside 1.." +
                  std::to_string(last_generation));
        }
        // emplace keeps the entry already there, so `at` names the earlier inode: if 7 and 9 both
        // have generation 12, the problem is reported on 9 and points to 7.
        auto [at, fresh] = generations.emplace(n.f.generation, ino);
        if (!fresh) {
          add("generation", ino,
              "generation " + std::to_string(n.f.generation) + " also belongs to inode " +
                  std::to_string(at->second));
        }
      }
      if (n.f.version < 0) add("version", ino, "version " + std::to_string(n.f.version));
      // Inode 12 with generation 40 must have the object "12.40". An empty field is not a problem.
      if (n.f.is_reg() && !n.f.object.empty() &&
          n.f.object != std::to_string(ino) + "." + std::to_string(n.f.generation)) {
        add("object_name", ino, "object name \"" + n.f.object + "\" is not INO.GENERATION");
      }
      if (n.f.is_dir()) {
        judge_dir(ino, n);
      } else {
        judge_other(ino, n);
      }
    }
  }

  // A path for each problem: the inode's, or for an entry to a missing
  // inode, the entry's in its directory (the problem's inode).
  void fill_paths() {
    for (FsckProblem& p : report->problems) {
      // A number the scan did not return has no path.
      if (nodes.count(p.ino) == 0) continue;
      p.path = path_of(p.ino);
      // The root's path already ends in a slash: entry "a" gives "/a" there and "/d/a" in "/d".
      if (p.kind == "missing_inode") p.path += (p.path == "/" ? "" : "/") + p.repair.name();
    }
  }

  // For everything but directories the link count must equal the entries found. A link count of 3
  // with 2 names is set to 2, with 3 sent as the expected old value.
  void judge_other(int64_t ino, Node& n) {
    if (n.names == n.f.nlink) {
      // Zero on both sides is in order: a removed file. It is counted as unnamed only when no
      // mount has it open.
      if (n.names == 0 && n.open_mounts == 0) report->unnamed++;
      return;
    }
    if (n.names == 0) {
      FsckProblem& p = add("unnamed", ino,
                           "link count " + std::to_string(n.f.nlink) +
                               " but no entry names it (set to 0, gc then lists it" +
                               (n.f.is_reg() ? "; its bytes are in object " + n.f.object_of(ino)
                                             : std::string()) +
                               ")");
      repair_with(&p, AdminRepairRequest::SET_NLINK, ino, n.f.nlink, 0);
      return;
    }
    FsckProblem& p = add("link_count", ino,
                         "link count " + std::to_string(n.f.nlink) + ", " +
                             std::to_string(n.names) + " entries name it");
    repair_with(&p, AdminRepairRequest::SET_NLINK, ino, n.f.nlink, n.names);
  }

  // A live directory other than the root must have exactly one name, a stored link count of 1 and
  // a ".." that names its parent. Without any name it is only reported, as no entry says where it
  // belongs.
  void judge_dir(int64_t ino, Node& n) {
    if (ino != 1 && n.f.nlink == 0) {
      // Removed: waiting for the last mount to forget it. Nothing may name it.
      if (n.names > 0) add("removed_dir_named", ino, "a removed directory still has a name");
      if (n.names == 0 && n.open_mounts == 0) report->unnamed++;
      return;
    }
    if (ino == 1) {
      if (n.names > 0) add("root_named", ino, "an entry names the root directory");
    } else if (n.names == 0) {
      add("orphan_dir", ino, "no entry names this directory (link count " +
                                 std::to_string(n.f.nlink) + ")");
    } else if (n.dir_parents.size() > 1) {
      // A directory has one place. Keep the name its ".." agrees with.
      bool agrees = false;
      // Only if one of the naming directories is the one in ".." can a name be chosen. Named in 5
      // and 8 with ".." at 8, the entry in 5 is dropped; with ".." at 3, both are reported without
      // a repair.
      for (int64_t p : n.dir_parents) agrees = agrees || p == n.dotdot;
      for (int64_t p : n.dir_parents) {
        if (agrees && p == n.dotdot) continue;
        FsckProblem& prob = add("dir_named_twice", ino,
                                "named in directory " + std::to_string(p) + " besides its parent " +
                                    std::to_string(n.dotdot));
        if (agrees) {
          repair_with(&prob, AdminRepairRequest::DROP_ENTRY, ino, 0, 0);
          prob.repair.set_dir(p);
          // The name it has there: read again, cheaply, from that listing.
          prob.repair.set_name(name_in(p, ino));
          // The entry may have gone since the first reading, or the listing may have failed;
          // without a name there is nothing to drop.
          if (prob.repair.name().empty()) prob.repairable = false;
        }
      }
    } else {
      if (n.f.nlink != 1) {
        FsckProblem& p = add("link_count", ino,
                             "a directory's stored link count is " + std::to_string(n.f.nlink) +
                                 ", not 1");
        repair_with(&p, AdminRepairRequest::SET_NLINK, ino, n.f.nlink, 1);
      }
      if (n.dotdot != n.parent) {
        FsckProblem& p = add("parent", ino,
                             "\"..\" names " + std::to_string(n.dotdot) + ", its parent is " +
                                 std::to_string(n.parent));
        repair_with(&p, AdminRepairRequest::SET_PARENT, ino, n.dotdot, n.parent);
      }
    }
    // The root is its own parent.
    if (ino == 1 && n.dotdot != 1) {
      FsckProblem& p = add("parent", ino, "the root's \"..\" names " + std::to_string(n.dotdot));
      repair_with(&p, AdminRepairRequest::SET_PARENT, ino, n.dotdot, 1);
    }
    // A negative count is not compared. This also runs for the root and for directories reported
    // above.
    if (n.f.subdirs >= 0 && n.f.subdirs != n.child_dirs) {
      FsckProblem& p = add("subdir_count", ino,
                           "subdirectory count " + std::to_string(n.f.subdirs) + ", " +
                               std::to_string(n.child_dirs) + " subdirectories listed");
      repair_with(&p, AdminRepairRequest::SET_SUBDIRS, ino, n.f.subdirs, n.child_dirs);
    }
  }

  // The name under which directory `dir` lists inode `ino` ("" if none).
  std::string name_in(int64_t dir, int64_t ino) {
    std::string found;
    ForEachEntry(connection, dir, [&](const StoredEntry& e) {
      if (e.ino() == ino && e.name() != "." && e.name() != "..") {
        found = e.name();
        return 1;
      }
      return 0;
    });
    return found;
  }

  // Every regular file that no live mount has open against the container:
  // an object at least as large as the file. The open ones may be half-way
  // through a write-back, where size and object disagree for a moment.
  int check_objects() {
    std::unordered_map<std::string, int64_t> wanted;  // object -> inode
    for (const auto& [ino, n] : nodes) {
      // An empty file has no bytes to miss, and a file with neither links nor names is on its way
      // out, so neither needs an object.
      if (n.record_type == "hash" && n.f.usable && n.f.is_reg() && n.f.size > 0 &&
          n.open_mounts == 0 && (n.f.nlink > 0 || n.names > 0)) {
        wanted.emplace(n.f.object_of(ino), ino);
      }
    }
    // With nothing to look for, the container is not listed at all.
    if (wanted.empty()) return 0;
    Progress progress("checking objects", "objects", 0);
    const zelk::sds::Error err =
        connection->sds().List(connection->url(), [&](const zelk::sds::ObjectInfo& o) {
          progress.Add();
          auto it = wanted.find(o.name);
          // Objects that no file here expects are passed over; this check goes from files to
          // objects, not the other way.
          if (it == wanted.end()) return true;
          const int64_t ino = it->second;
          // Each object found leaves the map, so what remains after the listing is missing.
          wanted.erase(it);
          report->objects_checked++;
          const int64_t size = nodes[ino].f.size;
          // A larger object is accepted; only bytes the file claims and the object lacks are a
          // problem.
          if (static_cast<int64_t>(o.size) < size) {
            add("short_object", ino,
                "object " + o.name + " holds " + std::to_string(o.size) + " bytes, the file " +
                    std::to_string(size) + ": the rest reads as zeros");
          }
          return true;
        });
    // Must come before the loop below: after a listing that broke off, files whose objects were
    // not reached would be reported as missing them.
    if (!err.ok()) {
      LOG(ERROR) << "Cannot list the objects of " << connection->user_url() << ": " << err.Text();
      return -EIO;
    }
    for (const auto& [object, ino] : wanted) {
      add("missing_object", ino,
          "object " + object + " is missing: the file's " + std::to_string(nodes[ino].f.size) +
              " bytes read as zeros");
    }
    return 0;
  }

  void apply_repairs() {
    // The bitmap first: a record whose number is free could be overwritten
    // by the next file made.
    std::vector<FsckProblem*> order;
    // The pointers stay valid because nothing is added to the report from here on. Two passes put
    // the bitmap repairs in front and keep the report's order within each group.
    for (FsckProblem& p : report->problems) {
      if (p.repairable && p.repair.kind() == AdminRepairRequest::MARK_ALLOCATED) order.push_back(&p);
    }
    for (FsckProblem& p : report->problems) {
      if (p.repairable && p.repair.kind() != AdminRepairRequest::MARK_ALLOCATED) order.push_back(&p);
    }
    Progress progress("repairing", "problems", static_cast<int64_t>(order.size()));
    for (FsckProblem* p : order) {
      AdminRepairReply reply;
      const int r = connection->Call(&MetaService::Stub::AdminRepair, p->repair, &reply);
      progress.Add();
      // A refused repair is noted on its problem and the others are still tried.
      if (r == 0) {
        p->outcome = "repaired";
      } else if (r == -EBUSY) {
        p->outcome = "not repaired: the filesystem is mounted (unmount it everywhere first)";
      } else if (r == -ESTALE) {
        p->outcome = "not repaired: it changed since the check (run fsck again)";
      } else {
        p->outcome = std::string("not repaired: ") + strerror(-r);
      }
    }
    // A problem without a repair has an empty outcome, so one of those is enough to make this
    // false.
    bool all = true;
    for (const FsckProblem& p : report->problems) all = all && p.outcome == "repaired";
    report->repaired_all = all;
  }

  Connection* const connection;
  FsckReport* const report;
  std::map<int64_t, Node> nodes;
};

}  // namespace

// Returns 0 whenever the check ran to its end, whatever it found and whether or not the repairs
// worked; callers must look at the report. The report is reset first, so one object can be used
// again.
int Fsck(Connection* connection, bool repair, FsckReport* out) {
  *out = FsckReport();
  Checker checker(connection, out);
  return checker.Run(repair);
}

// Looks only at the report, so it means something only after Fsck returned 0.
int FsckExitStatus(const FsckReport& report) {
  if (report.problems.empty()) return kFsckClean;
  return report.repaired_all ? kFsckRepaired : kFsckProblemsLeft;
}

std::string FsckText(const std::string& url, const FsckReport& report) {
  std::string text;
  for (const FsckProblem& p : report.problems) {
    text += p.kind + ": inode " + std::to_string(p.ino);
    if (!p.path.empty()) text += " (" + p.path + ")";
    text += ": " + p.detail;
    // An outcome exists only once a repair was tried. Without one, the hint about --repair appears
    // just for problems that carry a request; the others get no tag.
    if (!p.outcome.empty()) {
      text += " [" + p.outcome + "]";
    } else if (p.repairable) {
      text += " [--repair fixes this]";
    }
    text += "\n";
  }
  text += url + ": " + std::to_string(report.inodes) + " inodes, " +
          std::to_string(report.directories) + " directories, " +
          std::to_string(report.entries) + " entries, " +
          std::to_string(report.objects_checked) + " objects checked; ";
  if (report.problems.empty()) {
    text += "clean";
  } else {
    text += std::to_string(report.problems.size()) + " problems" +
            (report.repaired_all ? ", all repaired" : "");
  }
  text += "\n";
  // These are not problems and do not change the exit status, so they are listed even after
  // "clean".
  if (report.unnamed > 0) {
    text += std::to_string(report.unnamed) +
            " inodes that nothing names and no mount holds: zelkfs-admin gc removes them\n";
  }
  if (report.live_mounts > 0) {
    text += std::to_string(report.live_mounts) +
            " mounts were live: what they changed while the check ran may show as problems "
            "that are not\n";
  }
  return text;
}

// The same findings as FsckText for programs, as one line of JSON. "outcome" is left out when no
// repair was tried, while "path" is always there and may be empty.
std::string FsckJson(const std::string& url, const FsckReport& report) {
  Json::Value root(Json::objectValue);
  root["filesystem"] = url;
  root["inodes"] = Json::Int64(report.inodes);
  root["directories"] = Json::Int64(report.directories);
  root["entries"] = Json::Int64(report.entries);
  root["objects_checked"] = Json::Int64(report.objects_checked);
  root["unnamed_inodes"] = Json::Int64(report.unnamed);
  root["live_mounts"] = Json::Int64(report.live_mounts);
  root["clean"] = report.problems.empty();
  Json::Value& problems = root["problems"] = Json::Value(Json::arrayValue);
  for (const FsckProblem& p : report.problems) {
    Json::Value item(Json::objectValue);
    item["kind"] = p.kind;
    item["ino"] = Json::Int64(p.ino);
    item["path"] = p.path;
    item["detail"] = p.detail;
    item["repairable"] = p.repairable;
    if (!p.outcome.empty()) item["outcome"] = p.outcome;
    problems.append(item);
  }
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, root) + "\n";
}

}  // namespace zelkfs
