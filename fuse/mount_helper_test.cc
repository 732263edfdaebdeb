// mount.zelkfs: its command line, and how mount options become the
// daemon's command line.
#include "fuse/mount_helper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelkfs {
namespace {

const char kUrl[] = "NS/acct/fs1";
const char kDir[] = "/mnt/z";

// The daemon's arguments for `options`, as one line ("ZELK_CONF_DIR=... "
// first when set, "dropped: ..." last when any), or "ERR: " and the message.
std::string Map(const std::string& options, bool sloppy = false, const std::string& url = kUrl) {
  helper_request request;
  request.url = url;
  request.dir = kDir;
  request.options = options;
  request.sloppy = sloppy;
  daemon_command command;
  std::string err = map_mount_options(request, &command);
  if (!err.empty()) return "ERR: " + err;
  std::string line;
  if (!command.conf_dir.empty()) line = "ZELK_CONF_DIR=" + command.conf_dir + " ";
  for (const std::string& arg : command.args)
    line += (line.empty() || line.back() == ' ' ? "" : " ") + arg;
  if (!command.dropped.empty()) {
    line += " dropped:";
    for (const std::string& option : command.dropped) line += " " + option;
  }
  return line;
}

TEST(MountHelperTest, OptionsBecomeTheDaemonsCommandLine) {
  const std::string head = std::string(kDir) + " --zelkfs-user-url=" + kUrl;
  const std::string fuse = std::string(" -o fsname=") + kUrl + ",subtype=zelkfs";
  struct Case {
    std::string options;
    std::string expected;  // after the mount point and the URL, unless "ERR: ..."
  };
  const Case cases[] = {
      {"", fuse},
      {"server=10.0.0.1:4341", " --zelkfs-server=10.0.0.1:4341" + fuse},
      // Every daemon option, given in another order than the daemon's.
      {"attr_cache=0,cache_free=5,cache_size=2G,timeout=7,cache_dir=/var/c,server=h:1",
       " --zelkfs-server=h:1 --zelkfs-cache-dir=/var/c --zelkfs-timeout=7"
       " --zelkfs-cache-size=2G --zelkfs-cache-free=5 --zelkfs-attr-cache=0" +
           fuse},
      // A later value replaces an earlier one.
      {"server=a:1,server=b:2", " --zelkfs-server=b:2" + fuse},
      // What mount(8), fstab and systemd use never reaches the daemon.
      {"rw,defaults,auto,noauto,user,nouser,users,owner,group,nofail,_netdev,comment=boot,"
       "x-systemd.automount,x-systemd.mount-timeout=30,x-mount.mkdir,server=h:1",
       " --zelkfs-server=h:1" + fuse},
      // FUSE and kernel mount options go to libfuse, in the order given.
      {"allow_other,noatime,nosuid,nodev,noexec,sync,dirsync,default_permissions,allow_root,"
       "nonempty,suid,dev,exec,async,atime",
       fuse + ",allow_other,noatime,nosuid,nodev,noexec,sync,dirsync,default_permissions,"
              "allow_root,nonempty,suid,dev,exec,async,atime"},
      {"max_read=65536,max_readahead=131072", fuse + ",max_read=65536,max_readahead=131072"},
      // "ro" and "rw": the last one counts.
      {"ro", fuse + ",ro"},
      {"ro,rw", fuse},
      {"rw,ro,allow_other", fuse + ",ro,allow_other"},
      // Empty items are nothing.
      {",,server=h:1,", " --zelkfs-server=h:1" + fuse},
      // Refused: unknown options, empty values, what the daemon would take
      // for an option of its own.
      {"server=h:1,bogus=1", "ERR: unknown option \"bogus=1\""},
      {"bogus", "ERR: unknown option \"bogus\""},
      {"remount", "ERR: unknown option \"remount\""},
      {"fsname=x", "ERR: unknown option \"fsname=x\""},
      {"zelkfs-server=h:1", "ERR: unknown option \"zelkfs-server=h:1\""},
      {"server=", "ERR: option \"server\" needs a value"},
      {"conf_dir=", "ERR: option \"conf_dir\" needs a value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("options: " + c.options);
    const std::string expected = c.expected.rfind("ERR: ", 0) == 0 ? c.expected : head + c.expected;
    EXPECT_EQ(expected, Map(c.options));
  }
}

TEST(MountHelperTest, ConfDirSloppyAndUnusualUrls) {
  struct Case {
    std::string options;
    bool sloppy;
    std::string url;
    std::string expected;
  };
  const std::string head = std::string(kDir) + " --zelkfs-user-url=" + kUrl;
  const std::string fuse = std::string(" -o fsname=") + kUrl + ",subtype=zelkfs";
  const Case cases[] = {
      // conf_dir= is the daemon's environment, not an argument.
      {"conf_dir=/etc/zelk-test,server=h:1", false, kUrl,
       "ZELK_CONF_DIR=/etc/zelk-test " + head + " --zelkfs-server=h:1" + fuse},
      // -s drops unknown options and lists them; known ones still count.
      {"bogus=1,server=h:1,frob", true, kUrl,
       head + " --zelkfs-server=h:1" + fuse + " dropped: bogus=1 frob"},
      {"server=", true, kUrl, "ERR: option \"server\" needs a value"},
      // libfuse splits its options at commas and reads backslashes as
      // escapes: the source name keeps both.
      {"", false, "NS/a,b/c\\d",
       std::string(kDir) +
           " --zelkfs-user-url=NS/a,b/c\\d -o fsname=NS/a\\,b/c\\\\d,subtype=zelkfs"},
      {"", false, "", "ERR: the filesystem URL is empty"},
      {"", false, "-f", "ERR: the filesystem URL \"-f\" starts with -"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("options: " + c.options + " url: " + c.url + (c.sloppy ? " sloppy" : ""));
    EXPECT_EQ(c.expected, Map(c.options, c.sloppy, c.url));
  }
}

// The request, one line: "URL DIR o=OPTIONS t=TYPE N=NS" and the flags set,
// or "ERR: " and the message.
std::string Parse(const std::vector<std::string>& args) {
  helper_request request;
  std::string err = parse_helper_args(args, &request);
  if (!err.empty()) return "ERR: " + err;
  std::string line = request.url + " " + request.dir + " o=" + request.options +
                     " t=" + request.type + " N=" + request.mount_ns;
  if (request.sloppy) line += " sloppy";
  if (request.fake) line += " fake";
  if (request.verbose) line += " verbose";
  return line;
}

TEST(MountHelperTest, CommandLineAsUtilLinuxPassesIt) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {{"NS/a/c", "/mnt", "-o", "rw,server=h:1"}, "NS/a/c /mnt o=rw,server=h:1 t= N="},
      {{"NS/a/c", "/mnt", "-sfnv", "-N", "42", "-o", "ro", "-t", "zelkfs"},
       "NS/a/c /mnt o=ro t=zelkfs N=42 sloppy fake verbose"},
      // Flags before the operands, values joined to their flag, several -o.
      {{"-v", "-oro", "NS/a/c", "-o", "server=h:1", "/mnt", "-tzelkfs"},
       "NS/a/c /mnt o=ro,server=h:1 t=zelkfs N= verbose"},
      {{"NS/a/c"}, "ERR: expected the filesystem URL and the mount point"},
      {{"NS/a/c", "/mnt", "/other"}, "ERR: expected the filesystem URL and the mount point"},
      {{"NS/a/c", "/mnt", "-o"}, "ERR: option -o needs a value"},
      {{"NS/a/c", "/mnt", "-x"}, "ERR: unknown flag -x"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& arg : c.args) joined += " " + arg;
    SCOPED_TRACE("args:" + joined);
    EXPECT_EQ(c.expected, Parse(c.args));
  }
}

}  // namespace
}  // namespace zelkfs
