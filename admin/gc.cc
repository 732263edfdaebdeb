/*
 * Compares a filesystem's inode records with the objects in its container, lists what is left
 * over, and deletes it on request. Gc reads the inodes into a map of owners, then lists the
 * objects and matches their names against that map; deletion starts after both passes have
 * succeeded. Unnamed inodes go first, through the metadata server, then the orphan objects,
 * straight from the store. GcText and GcJson turn the finished GcReport into output.
 */
#include "admin/gc.h"

#include <errno.h>
#include <glog/logging.h>
#include <json/json.h>
#include <string.h>

#include <ctime>
#include <unordered_map>

#include "admin/progress.h"
#include "admin/records.h"
#include "zelksds.hpp"

namespace zelkfs {

namespace {

// Clocks of the store and of this machine may differ by this much: an
// object dated within it of the scan's start counts as written since.
constexpr int64_t kClockSkewSeconds = 120;

// The inode number and generation of an object name "INO.GEN" (generation
// -1 for "INO"); false for any other name.
bool parse_object_name(const std::string& name, int64_t* ino, int64_t* generation) {
  // The limit of ten digits keeps strtoll far from overflow, since the largest value is
  // 9999999999. An empty part fails too, so "12." and ".3" are not object names.
  auto digits = [](const std::string& s) {
    return !s.empty() && s.size() <= 10 && s.find_first_not_of("0123456789") == std::string::npos;
  };
  // The split is at the first dot: "12.3" gives 12 and 3, while "12.3.4" leaves "3.4" as the
  // second part and is refused for its dot.
  const size_t dot = name.find('.');
  const std::string a = name.substr(0, dot);
  const std::string b = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (!digits(a) || (dot != std::string::npos && !digits(b))) return false;
  *ino = strtoll(a.c_str(), nullptr, 10);
  *generation = dot == std::string::npos ? -1 : strtoll(b.c_str(), nullptr, 10);
  // Number 0 is refused, which makes "0.5" a foreign name.
  return *ino > 0;
}

struct Owner {
  bool regular = false;
  std::string object;  // the object the inode uses, for a regular file
};

}  // namespace

int Gc(Connection* connection, bool remove, GcReport* out) {
  *out = GcReport();
  const int64_t began = static_cast<int64_t>(time(nullptr));
  ScanTotals totals;
  int r = ScanTotalsOf(connection, &totals);
  if (r != 0) return r;

  std::unordered_map<int64_t, Owner> owners;
  {
    Progress progress("reading inodes", "inodes", totals.allocated);
    r = ForEachInode(connection, [&](const StoredInode& in) {
      progress.Add();
      const InodeFields f = ParseFields(in);
      if (in.record_type() != "hash") return 0;
      Owner& o = owners[in.ino()];
      if (f.usable && f.is_reg()) {
        o.regular = true;
        o.object = f.object_of(in.ino());
      }
      // The inode keeps its entry in owners as well, so its object is not also listed as an
      // orphan; it goes when the inode is removed. Inode 1 is exempt whatever its link count.
      if (f.usable && in.ino() != 1 && f.nlink == 0 && in.open_mounts() == 0) {
        GcReport::Inode unnamed;
        unnamed.ino = in.ino();
        unnamed.generation = f.generation;
        if (f.is_reg()) unnamed.object = f.object_of(in.ino());
        out->unnamed_inodes.push_back(unnamed);
      }
      return 0;
    });
    if (r != 0) return r;
  }

  {
    Progress progress("listing objects", "objects", 0);
    const zelk::sds::Error err =
        connection->sds().List(connection->url(), [&](const zelk::sds::ObjectInfo& o) {
          progress.Add();
          out->objects++;
          int64_t ino = 0, generation = 0;
          if (!parse_object_name(o.name, &ino, &generation)) {
            out->foreign_objects.push_back(o.name);
            return true;
          }
          auto it = owners.find(ino);
          // The whole name has to match, not just the number: if inode 12 uses "12.3", then "12.2"
          // and "12" go on to the age test.
          if (it != owners.end() && it->second.regular && it->second.object == o.name) return true;
          // With began at 1000 the limit is 880: an object dated 880 is counted as recent, one
          // dated 879 is an orphan.
          if (o.modified_sec >= began - kClockSkewSeconds) {
            out->recent_objects++;
            return true;
          }
          out->orphan_objects.push_back({o.name, o.size, ""});
          out->orphan_bytes += o.size;
          return true;
        });
    // A listing that breaks off ends the run before anything is deleted.
    if (!err.ok()) {
      LOG(ERROR) << "Cannot list the objects of " << connection->user_url() << ": " << err.Text();
      return -EIO;
    }
  }
  if (!remove) return 0;

  Progress progress("deleting", "items",
                    static_cast<int64_t>(out->unnamed_inodes.size() + out->orphan_objects.size()));
  // An object that is already gone counts as deleted, so running again after an interrupted run
  // reports no failure for it.
  auto delete_object = [&](const std::string& name) -> std::string {
    const zelk::sds::Error err = connection->sds().Delete(connection->url().WithObject(name));
    if (err.ok() || err.Code() == ZELK_ERR_NOT_FOUND) return "deleted";
    out->failures = true;
    return "not deleted: " + err.Text();
  };
  for (GcReport::Inode& in : out->unnamed_inodes) {
    progress.Add();
    AdminRepairRequest request;
    request.set_fsid(connection->user_url());
    request.set_kind(AdminRepairRequest::REMOVE_INODE);
    request.set_ino(in.ino);
    request.set_generation(static_cast<int32_t>(in.generation));
    AdminRepairReply reply;
    r = connection->Call(&MetaService::Stub::AdminRepair, request, &reply);
    // A refusal because the inode changed is a correct result, so failures stays as it was.
    if (r == -ESTALE) {
      in.outcome = "kept: named, opened or removed since the scan";
      continue;
    }
    if (r != 0) {
      in.outcome = std::string("not removed: ") + strerror(-r);
      out->failures = true;
      continue;
    }
    // The object to delete is the one the server names in its reply, not the one noted in the
    // scan. If that deletion fails the inode is gone all the same, and the outcome reads "removed,
    // object not deleted: ...".
    in.outcome = reply.object().empty() ? "removed" : "removed, object " + delete_object(reply.object());
  }
  for (GcReport::Object& o : out->orphan_objects) {
    progress.Add();
    o.outcome = delete_object(o.name);
  }
  // Failed deletions do not show in the return value; callers have to look at out->failures.
  return 0;
}

// Outcomes are empty unless Gc deleted, so a plain listing reads "orphan object 12.3 (4096 bytes)"
// and a deleting run adds ": deleted".
std::string GcText(const std::string& url, const GcReport& report, bool remove) {
  std::string text;
  for (const GcReport::Object& o : report.orphan_objects) {
    text += "orphan object " + o.name + " (" + std::to_string(o.size) + " bytes)" +
            (o.outcome.empty() ? "" : ": " + o.outcome) + "\n";
  }
  for (const GcReport::Inode& in : report.unnamed_inodes) {
    text += "unnamed inode " + std::to_string(in.ino) +
            (in.object.empty() ? "" : " (object " + in.object + ")") +
            (in.outcome.empty() ? "" : ": " + in.outcome) + "\n";
  }
  for (const std::string& name : report.foreign_objects) {
    text += "not a zelkfs object, left alone: " + name + "\n";
  }
  text += url + ": " + std::to_string(report.objects) + " objects listed, " +
          std::to_string(report.orphan_objects.size()) + " orphan objects (" +
          std::to_string(report.orphan_bytes) + " bytes), " +
          std::to_string(report.unnamed_inodes.size()) + " unnamed inodes";
  if (report.recent_objects > 0) {
    text += ", " + std::to_string(report.recent_objects) + " objects too recent to judge";
  }
  text += remove ? "\n" : "; run with --delete to remove them\n";
  return text;
}

// "deleted" repeats the remove flag and does not say that deletions succeeded; that is in the
// items' outcomes, which are left out when empty.
std::string GcJson(const std::string& url, const GcReport& report, bool remove) {
  Json::Value root(Json::objectValue);
  root["filesystem"] = url;
  root["deleted"] = remove;
  root["objects"] = Json::Int64(report.objects);
  root["recent_objects"] = Json::Int64(report.recent_objects);
  root["orphan_bytes"] = Json::UInt64(report.orphan_bytes);
  Json::Value& objects = root["orphan_objects"] = Json::Value(Json::arrayValue);
  for (const GcReport::Object& o : report.orphan_objects) {
    Json::Value item(Json::objectValue);
    item["name"] = o.name;
    item["size"] = Json::UInt64(o.size);
    if (!o.outcome.empty()) item["outcome"] = o.outcome;
    objects.append(item);
  }
  Json::Value& inodes = root["unnamed_inodes"] = Json::Value(Json::arrayValue);
  for (const GcReport::Inode& in : report.unnamed_inodes) {
    Json::Value item(Json::objectValue);
    item["ino"] = Json::Int64(in.ino);
    item["generation"] = Json::Int64(in.generation);
    if (!in.object.empty()) item["object"] = in.object;
    if (!in.outcome.empty()) item["outcome"] = in.outcome;
    inodes.append(item);
  }
  Json::Value& foreign = root["foreign_objects"] = Json::Value(Json::arrayValue);
  for (const std::string& name : report.foreign_objects) foreign.append(name);
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, root) + "\n";
}

}  // namespace zelkfs
