#!/usr/bin/env python3
"""Filesystem benchmark: a zelkfs mount against reference directories.

Runs the same phases on MOUNTPOINT and on each reference directory, one
target after the other, and prints one table of rates and of the ratios
zelkfs / reference (or, with --json, the same results as JSON):

  1  create+close of empty files, 1 process              files/s
  2  stat of those files, 1 process                      stats/s
  3  unlink of those files, 1 process                    files/s
  4  create+close, P processes, each in its own dir      files/s (and / phase 1)
  5  sequential write of one file + close                MiB/s (close is where
                                                         zelkfs uploads)
  6  sequential read of that file, warm                  MiB/s
  7a stat latency of another file while a big file is closed   p50/p99/max ms
  7b stat latency of another file during a cold read of it     p50/p99/max ms
  8  tar xf of a tree of small files, ls -lR, rm -rf      s each

Without reference arguments, the references are a fresh temporary directory
on the local disk (under $TMPDIR or /tmp) and, when bindfs is installed, a
bindfs mount of that directory, which this program mounts and unmounts.

Every phase works under MOUNTPOINT/zelkfs-bench-<pid>/ (and the same under
each reference) in a directory of its own made fresh for it. Each phase runs
in a child process with a deadline, so a failing or hanging filesystem shows
as "failed: <error>" in the table and the run goes on. Everything this program
creates (files, the temporary directory, the bindfs mount) is removed at the
end, after an error and on Ctrl-C.

Cold reads: as root, the page cache is dropped before phase 7b (sync, then
"3" into /proc/sys/vm/drop_caches). zelkfs keeps file contents in its own
cache as well; --remount-cmd "CMD" runs CMD (through /bin/sh) before phase 7b
on the zelkfs target only, and CMD must unmount and mount the filesystem again
at the same mount point with an empty cache.

Exit status: 0 when every phase passed, 1 when the run completed with failed
phases, 2 on a usage error, 130 when interrupted.

Only the Python standard library is used.
"""

import argparse
import errno
import json
import math
import os
import platform
import random
import select
import shutil
import signal
import stat
import subprocess
import sys
import tarfile
import tempfile
import threading
import time

MiB = 1 << 20
BENCH_DIR = "zelkfs-bench-%d" % os.getpid()


# ---- Child processes --------------------------------------------------------


class PhaseError(Exception):
    """A phase failed; the message is what the table shows."""


class Interrupted(BaseException):
    """SIGINT, SIGTERM or SIGHUP in the main process."""


def describe(e):
    """A short text for an exception: "EIO Input/output error (f-000017)"."""
    if isinstance(e, PhaseError):
        return str(e)
    if isinstance(e, OSError) and e.errno:
        name = errno.errorcode.get(e.errno, "errno %d" % e.errno)
        where = " (%s)" % os.path.basename(str(e.filename)) if e.filename else ""
        return "%s %s%s" % (name, e.strerror or "", where)
    text = str(e)
    return "%s: %s" % (type(e).__name__, text) if text else type(e).__name__


def write_all(fd, data):
    view = memoryview(data)
    while view:
        n = os.write(fd, view)
        view = view[n:]


class Forked:
    """A function run in a forked child; its JSON result comes back on a pipe.

    With own_group, the child leads a process group of its own, so that kill()
    also ends whatever it started (workers, tar, a remount command) and a
    Ctrl-C on the terminal reaches only the main process, which then stops
    the child itself.
    """

    def __init__(self, fn, *args, own_group=False):
        sys.stdout.flush()
        sys.stderr.flush()
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:  # child
            status = 1
            try:
                os.close(r)
                if own_group:
                    os.setpgid(0, 0)
                for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                    signal.signal(sig, signal.SIG_DFL)
                try:
                    result = {"ok": fn(*args)}
                except BaseException as e:  # reported to the parent
                    result = {"error": describe(e)}
                write_all(w, json.dumps(result).encode())
                status = 0
            finally:
                os._exit(status)
        os.close(w)
        self.pid = pid
        self.fd = r
        self.own_group = own_group
        self.done = False
        if own_group:
            try:  # also here: the parent may kill before the child ran setpgid
                os.setpgid(pid, pid)
            except OSError:
                pass

    def result(self, timeout):
        """The child's return value; PhaseError with its error, or on timeout."""
        deadline = time.monotonic() + timeout
        chunks = []
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                self.kill()
                raise PhaseError("timed out after %d s" % timeout)
            ready, _, _ = select.select([self.fd], [], [], min(left, 1.0))
            if not ready:
                continue
            chunk = os.read(self.fd, 65536)
            if not chunk:
                break
            chunks.append(chunk)
        os.close(self.fd)
        self.fd = -1
        _, status = os.waitpid(self.pid, 0)
        self.done = True
        data = b"".join(chunks)
        if not data:
            if os.WIFSIGNALED(status):
                raise PhaseError("phase process killed by signal %d" % os.WTERMSIG(status))
            raise PhaseError("phase process exited with status %d" % os.WEXITSTATUS(status))
        result = json.loads(data.decode())
        if "error" in result:
            raise PhaseError(result["error"])
        return result["ok"]

    def kill(self):
        """SIGKILL to the child (and its group); waits up to 10 s for it."""
        if self.done:
            return
        try:
            if self.own_group:
                os.killpg(self.pid, signal.SIGKILL)
            else:
                os.kill(self.pid, signal.SIGKILL)
        except OSError:
            pass
        for _ in range(100):
            try:
                pid, _ = os.waitpid(self.pid, os.WNOHANG)
            except ChildProcessError:
                pid = self.pid
            if pid:
                self.done = True
                break
            time.sleep(0.1)
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1
        if not self.done:
            log("warning: process %d did not end after SIGKILL (stuck in the kernel?)" % self.pid)


# The phase child that runs now, for the interrupt handler.
ACTIVE = []


def isolated(timeout, fn, *args):
    """Runs fn(*args) in its own process group with a deadline."""
    child = Forked(fn, *args, own_group=True)
    ACTIVE.append(child)
    try:
        return child.result(timeout)
    finally:
        child.kill()
        ACTIVE.remove(child)


# ---- Phases (each runs in a child process) -----------------------------------


def make_dir(d):
    try:
        os.mkdir(d)
    except OSError as e:
        raise PhaseError("mkdir %s: %s" % (os.path.basename(d), describe(e)))


def file_name(i):
    return "f-%06d" % i


def do_create(d, n):
    make_dir(d)
    t0 = time.monotonic()
    for i in range(n):
        try:
            fd = os.open(os.path.join(d, file_name(i)), os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644)
            os.close(fd)
        except OSError as e:
            raise PhaseError("create+close of file %d/%d: %s" % (i + 1, n, describe(e)))
    elapsed = time.monotonic() - t0
    return {"rate": n / elapsed, "seconds": elapsed}


def do_stat(d, n):
    t0 = time.monotonic()
    for i in range(n):
        try:
            os.stat(os.path.join(d, file_name(i)))
        except OSError as e:
            raise PhaseError("stat of file %d/%d: %s" % (i + 1, n, describe(e)))
    elapsed = time.monotonic() - t0
    return {"rate": n / elapsed, "seconds": elapsed}


def do_unlink(d, n):
    t0 = time.monotonic()
    for i in range(n):
        try:
            os.unlink(os.path.join(d, file_name(i)))
        except OSError as e:
            raise PhaseError("unlink of file %d/%d: %s" % (i + 1, n, describe(e)))
    elapsed = time.monotonic() - t0
    return {"rate": n / elapsed, "seconds": elapsed}


def parallel_worker(d, n, ready_w, go_r):
    make_dir(d)
    os.write(ready_w, b"r")
    # Closed, so that the parent sees the end of the pipe when a worker dies early.
    os.close(ready_w)
    if os.read(go_r, 1) != b"g":
        raise PhaseError("no start signal")
    t0 = time.monotonic()
    for i in range(n):
        try:
            fd = os.open(os.path.join(d, file_name(i)), os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644)
            os.close(fd)
        except OSError as e:
            raise PhaseError("create+close of file %d/%d in %s: %s"
                             % (i + 1, n, os.path.basename(d), describe(e)))
    # time.monotonic is CLOCK_MONOTONIC: comparable between processes.
    return {"t0": t0, "t1": time.monotonic()}


def do_create_parallel(d, procs, n):
    """procs processes start together, each creates n files in its own directory."""
    make_dir(d)
    ready_r, ready_w = os.pipe()
    go_r, go_w = os.pipe()
    workers = []
    try:
        for p in range(procs):
            workers.append(Forked(parallel_worker, os.path.join(d, "p%d" % p), n, ready_w, go_r))
        os.close(ready_w)
        ready_w = -1
        got = 0
        while got < procs:
            chunk = os.read(ready_r, procs)
            if not chunk:  # a worker died before it was ready; its error follows
                break
            got += len(chunk)
        write_all(go_w, b"g" * procs)
        results = []
        errors = []
        for w in workers:
            try:
                results.append(w.result(365 * 86400))
            except PhaseError as e:
                errors.append(str(e))
    finally:
        for w in workers:
            w.kill()
        for fd in (ready_r, ready_w, go_r, go_w):
            if fd >= 0:
                os.close(fd)
    if errors:
        raise PhaseError(errors[0])
    elapsed = max(r["t1"] for r in results) - min(r["t0"] for r in results)
    return {"rate": procs * n / elapsed, "seconds": elapsed}


def do_write(d, size, block):
    make_dir(d)
    path = os.path.join(d, "seq")
    data = os.urandom(block)
    try:
        fd = os.open(path, os.O_CREAT | os.O_TRUNC | os.O_WRONLY, 0o644)
    except OSError as e:
        raise PhaseError("create: %s" % describe(e))
    t0 = time.monotonic()
    done = 0
    try:
        while done < size:
            chunk = data if size - done >= block else data[: size - done]
            write_all(fd, chunk)
            done += len(chunk)
    except OSError as e:
        os.close(fd)
        raise PhaseError("write at %d MiB: %s" % (done // MiB, describe(e)))
    t1 = time.monotonic()
    try:
        os.close(fd)
    except OSError as e:
        raise PhaseError("close: %s" % describe(e))
    t2 = time.monotonic()
    return {"rate": size / MiB / (t2 - t0), "close": t2 - t1}


def read_file(path, size, block):
    """Reads path to its end; the number of bytes read must be size."""
    buf = bytearray(block)
    got = 0
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError as e:
        raise PhaseError("open: %s" % describe(e))
    try:
        while True:
            n = os.readv(fd, [buf])
            if n == 0:
                break
            got += n
    except OSError as e:
        raise PhaseError("read at %d MiB: %s" % (got // MiB, describe(e)))
    finally:
        os.close(fd)
    if got != size:
        raise PhaseError("read %d bytes, expected %d" % (got, size))


def do_read(d, size, block):
    t0 = time.monotonic()
    read_file(os.path.join(d, "seq"), size, block)
    return {"rate": size / MiB / (time.monotonic() - t0)}


class StatSampler(threading.Thread):
    """Stats one path in a loop, every `interval` seconds, and records latencies.

    The window starts when the caller sets window_start (just before the
    operation it watches) and ends when the operation has returned (finish())
    and at least min_samples stats ended inside the window, so that a short
    operation still gets a fair count of samples.
    """

    def __init__(self, path, interval, min_samples):
        super().__init__(daemon=True)
        self.path = path
        self.interval = interval
        self.min_samples = min_samples
        self.samples = []  # (start, end, error or None); appended by this thread only
        self.window_start = None
        self.finished = threading.Event()

    def run(self):
        while True:
            error = None
            t0 = time.monotonic()
            try:
                os.stat(self.path)
            except OSError as e:
                error = describe(e)
            t1 = time.monotonic()
            self.samples.append((t0, t1, error))
            if self.finished.is_set() and len(self.window()) >= self.min_samples:
                return
            time.sleep(self.interval)

    def started(self):
        return len(self.samples) > 0

    def begin(self):
        while not self.started():
            time.sleep(0.001)
        self.window_start = time.monotonic()

    def finish(self):
        self.finished.set()
        self.join()

    def window(self):
        # A stat that was still running when the window began counts too.
        ws = self.window_start
        return [s for s in self.samples if ws is not None and s[1] >= ws]

    def summary(self):
        samples = self.window()
        errors = [s[2] for s in samples if s[2]]
        if errors:
            raise PhaseError("%d of %d stats of the probe failed: %s"
                             % (len(errors), len(samples), errors[0]))
        ms = sorted((s[1] - s[0]) * 1000.0 for s in samples)
        return {"p50": percentile(ms, 50), "p99": percentile(ms, 99), "max": ms[-1],
                "samples": len(ms)}


def percentile(sorted_values, p):
    """Nearest-rank percentile."""
    k = max(1, int(math.ceil(p / 100.0 * len(sorted_values))))
    return sorted_values[k - 1]


def do_close_latency(d, size, block, interval, min_samples):
    """Writes a big file, then stats a probe file while the big file is closed."""
    make_dir(d)
    probe = os.path.join(d, "probe")
    try:
        os.close(os.open(probe, os.O_CREAT | os.O_WRONLY, 0o644))
    except OSError as e:
        raise PhaseError("create of the probe file: %s" % describe(e))
    path = os.path.join(d, "big")
    data = os.urandom(block)
    try:
        fd = os.open(path, os.O_CREAT | os.O_TRUNC | os.O_WRONLY, 0o644)
    except OSError as e:
        raise PhaseError("create: %s" % describe(e))
    done = 0
    try:
        while done < size:
            chunk = data if size - done >= block else data[: size - done]
            write_all(fd, chunk)
            done += len(chunk)
    except OSError as e:
        os.close(fd)
        raise PhaseError("write at %d MiB: %s" % (done // MiB, describe(e)))
    sampler = StatSampler(probe, interval, min_samples)
    sampler.start()
    sampler.begin()
    t0 = time.monotonic()
    close_error = None
    try:
        os.close(fd)
    except OSError as e:
        close_error = e
    t1 = time.monotonic()
    sampler.finish()
    if close_error is not None:
        raise PhaseError("close: %s" % describe(close_error))
    result = sampler.summary()
    result["close"] = t1 - t0
    return result


def do_cold_prepare(remount_cmd, drop, log_path):
    """Runs the remount command, then drops the page cache. Returns notes."""
    notes = []
    if remount_cmd:
        with open(log_path, "wb") as out:
            # The command's own daemons may keep its output open: a file, not a pipe.
            rc = subprocess.call(remount_cmd, shell=True, stdin=subprocess.DEVNULL,
                                 stdout=out, stderr=subprocess.STDOUT)
        if rc != 0:
            with open(log_path, "rb") as f:
                tail = f.read().decode(errors="replace").strip().splitlines()[-1:]
            raise PhaseError("--remount-cmd exited with status %d%s"
                             % (rc, (": " + tail[0]) if tail else ""))
    if drop:
        os.sync()
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
    return notes


def do_cold_read_latency(d, size, block, interval, min_samples):
    """Reads the big file of do_close_latency while stating the probe file."""
    path = os.path.join(d, "big")
    probe = os.path.join(d, "probe")
    sampler = StatSampler(probe, interval, min_samples)
    sampler.start()
    sampler.begin()
    t0 = time.monotonic()
    read_error = None
    try:
        read_file(path, size, block)
    except PhaseError as e:
        read_error = e
    t1 = time.monotonic()
    sampler.finish()
    if read_error is not None:
        raise read_error
    result = sampler.summary()
    result["rate"] = size / MiB / (t1 - t0)
    return result


def run_command(argv, what):
    t0 = time.monotonic()
    proc = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    elapsed = time.monotonic() - t0
    if proc.returncode != 0:
        lines = proc.stderr.decode(errors="replace").strip().splitlines()
        raise PhaseError("%s exited with status %d%s" % (what, proc.returncode,
                                                        (": " + lines[0]) if lines else ""))
    return elapsed


def do_tar(d, tarball):
    make_dir(d)
    return {"seconds": run_command(["tar", "-xf", tarball, "-C", d], "tar xf")}


def do_ls(d):
    return {"seconds": run_command(["ls", "-lR", d], "ls -lR")}


def do_rm(d):
    return {"seconds": run_command(["rm", "-rf", d], "rm -rf")}


def do_mkdir(d):
    make_dir(d)
    return {}


def do_remove_tree(d):
    try:
        os.lstat(d)
    except FileNotFoundError:
        return {}
    shutil.rmtree(d)
    return {}


# ---- Results ----------------------------------------------------------------


class Metric:
    def __init__(self, key, label, unit, better):
        self.key = key
        self.label = label
        self.unit = unit
        self.better = better  # "higher" or "lower"


def metrics_for(cfg, tree):
    m = [
        Metric("create1", "1  create+close, 1 process, %d files" % cfg.files, "files/s", "higher"),
        Metric("stat1", "2  stat of them, 1 process", "stats/s", "higher"),
        Metric("unlink1", "3  unlink of them, 1 process", "files/s", "higher"),
        Metric("createP", "4  create+close, %d processes x %d files" % (cfg.procs, cfg.files),
               "files/s", "higher"),
        Metric("createP_scale", "4  ... %d processes / 1 process" % cfg.procs, "x", "higher"),
        Metric("write", "5  write %d MiB + close" % cfg.seq_mib, "MiB/s", "higher"),
        Metric("write_close", "5  ... of which close", "s", "lower"),
        Metric("read_warm", "6  read it again, warm", "MiB/s", "higher"),
        Metric("bigclose", "7a close of a %d MiB file" % cfg.big_mib, "s", "lower"),
        Metric("bigclose_p50", "7a ... stat of another file, p50", "ms", "lower"),
        Metric("bigclose_p99", "7a ... stat of another file, p99", "ms", "lower"),
        Metric("bigclose_max", "7a ... stat of another file, max", "ms", "lower"),
        Metric("cold_read", "7b cold read of the %d MiB file" % cfg.big_mib, "MiB/s", "higher"),
        Metric("cold_p50", "7b ... stat of another file, p50", "ms", "lower"),
        Metric("cold_p99", "7b ... stat of another file, p99", "ms", "lower"),
        Metric("cold_max", "7b ... stat of another file, max", "ms", "lower"),
        Metric("tar", "8  tar xf (%s)" % tree.summary, "s", "lower"),
        Metric("ls", "8  ls -lR of it", "s", "lower"),
        Metric("rm", "8  rm -rf of it", "s", "lower"),
    ]
    return m


class Target:
    def __init__(self, name, path, kind):
        self.name = name
        self.path = path
        self.kind = kind  # "zelkfs", "local", "bindfs" or "reference"
        self.values = {}  # metric key -> number
        self.errors = {}  # metric key -> error text
        self.notes = []
        self.extra = {}  # metric key -> {sample counts, ...} for --json
        self.bench_made = False

    @property
    def bench_dir(self):
        return os.path.join(self.path, BENCH_DIR)

    def fstype(self):
        return fs_type(self.path)


def fs_type(path):
    """The type of the filesystem mounted at or above path (from /proc/self/mounts)."""
    try:
        real = os.path.realpath(path)
        best, kind = "", "?"
        with open("/proc/self/mounts") as f:
            for line in f:
                fields = line.split()
                if len(fields) < 3:
                    continue
                mnt = fields[1].replace("\\040", " ")
                if (real == mnt or real.startswith(mnt.rstrip("/") + "/")) and len(mnt) > len(best):
                    best, kind = mnt, fields[2]
        return kind
    except OSError:
        return "?"


# ---- The run ----------------------------------------------------------------


QUIET = False


def log(text):
    if not QUIET:
        print(text, file=sys.stderr, flush=True)


def fmt_value(v, unit):
    if v is None:
        return "-"
    if unit in ("files/s", "stats/s", "MiB/s"):
        return "{:,.0f}".format(v) if v >= 100 else "{:.3g}".format(v)
    if unit == "ms":
        return "{:.3f}".format(v) if v < 10 else "{:,.1f}".format(v)
    if unit == "s":
        return "{:.3f}".format(v) if v < 10 else "{:,.1f}".format(v)
    return "{:.3g}".format(v)


def fmt_ratio(r):
    if r is None:
        return "-"
    if r >= 1000:
        return "{:,.0f}".format(r)
    if r >= 0.001:
        return "{:.3g}".format(r)
    return "{:.1e}".format(r)


class Bench:
    def __init__(self, cfg):
        self.cfg = cfg
        self.timeout = cfg.timeout
        self.block = cfg.block_kib * 1024
        self.interval = cfg.stat_interval_ms / 1000.0
        self.targets = []
        self.notes = []
        self.base = None  # our temporary directory
        self.bindfs = None  # (Popen, mount point)
        self.tree = None

    # -- setup and cleanup --

    def setup(self):
        self.base = tempfile.mkdtemp(prefix="zelkfs-bench-%d-" % os.getpid())
        zelkfs = Target("zelkfs", self.cfg.mountpoint, "zelkfs")
        self.targets.append(zelkfs)
        if not os.path.ismount(self.cfg.mountpoint):
            self.notes.append("%s is not a mount point" % self.cfg.mountpoint)
        if self.cfg.references:
            for i, ref in enumerate(self.cfg.references):
                self.targets.append(Target("ref%d" % (i + 1), ref, "reference"))
        elif not self.cfg.no_references:
            local = os.path.join(self.base, "disk")
            os.mkdir(local)
            self.targets.append(Target("local", local, "local"))
            if shutil.which("bindfs") is None:
                self.notes.append("bindfs not installed, skipped")
                log("bindfs not installed, skipped")
            else:
                self.targets.append(self.mount_bindfs(local))
        self.tree = Tree(self.cfg, self.base)
        if 8 in self.cfg.phases:
            self.tree.prepare()

    def mount_bindfs(self, source):
        mnt = os.path.join(self.base, "bindfs")
        os.mkdir(mnt)
        target = Target("bindfs", mnt, "bindfs")
        errlog = open(os.path.join(self.base, "bindfs.log"), "wb")
        # Foreground (-f), in its own session: it is our child, Ctrl-C on the
        # terminal does not reach it, and we unmount it ourselves.
        proc = subprocess.Popen(["bindfs", "-f", source, mnt], stdin=subprocess.DEVNULL,
                                stdout=errlog, stderr=subprocess.STDOUT, start_new_session=True)
        errlog.close()
        self.bindfs = (proc, mnt)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and proc.poll() is None and not os.path.ismount(mnt):
            time.sleep(0.05)
        if not os.path.ismount(mnt):
            with open(os.path.join(self.base, "bindfs.log"), "rb") as f:
                text = f.read().decode(errors="replace").strip()
            target.notes.append("bindfs did not mount %s%s" % (mnt, (": " + text) if text else ""))
            log("bindfs did not mount %s" % mnt)
        else:
            log("bindfs: %s mounted on %s (pid %d)" % (source, mnt, proc.pid))
        return target

    def unmount_bindfs(self):
        if self.bindfs is None:
            return
        proc, mnt = self.bindfs
        if os.path.ismount(mnt):
            for cmd in (["fusermount", "-u", mnt], ["umount", mnt]):
                try:
                    if subprocess.call(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL) == 0:
                        break
                except OSError:
                    pass
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            if os.path.ismount(mnt):
                subprocess.call(["umount", "-l", mnt], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.bindfs = None

    def cleanup(self, interrupted):
        """Stops our children, removes our files and unmounts bindfs.

        After an interrupt, each removal gets 2 minutes; a further signal
        stops the removals but still unmounts bindfs and removes the temp dir.
        """
        for child in list(ACTIVE):
            child.kill()
        try:
            for t in self.targets:
                self.remove_bench_dir(t, 120 if interrupted else max(self.timeout, 60))
        except Interrupted:
            for child in list(ACTIVE):
                child.kill()
            for t in self.targets:
                if t.bench_made:
                    log("warning: cleanup interrupted, %s may remain" % t.bench_dir)
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        self.unmount_bindfs()
        if self.base is not None and os.path.isdir(self.base):
            try:
                shutil.rmtree(self.base)
            except OSError as e:
                log("warning: cannot remove %s: %s" % (self.base, describe(e)))
            self.base = None

    def remove_bench_dir(self, t, timeout):
        if not t.bench_made:
            return
        try:
            isolated(timeout, do_remove_tree, t.bench_dir)
            t.bench_made = False
        except PhaseError as e:
            log("warning: cannot remove %s: %s" % (t.bench_dir, e))

    # -- phases --

    def phase(self, t, keys, label, fn, *args):
        """Runs one phase of target t; returns its result, or None when it failed."""
        log("%-7s %s ..." % (t.name, label))
        t0 = time.monotonic()
        try:
            result = isolated(self.timeout, fn, *args)
        except PhaseError as e:
            for k in keys:
                t.errors[k] = str(e)
            log("%-7s %s failed: %s" % (t.name, label, e))
            return None
        log("%-7s %s done in %.2f s" % (t.name, label, time.monotonic() - t0))
        return result

    def skip(self, t, keys, why):
        for k in keys:
            t.errors.setdefault(k, why)

    def sub(self, t, name):
        return os.path.join(t.bench_dir, name)

    def clear(self, t, name):
        """Removes a phase directory (not timed); a failure is only a note."""
        try:
            isolated(self.timeout, do_remove_tree, self.sub(t, name))
        except PhaseError as e:
            t.notes.append("cannot remove %s: %s" % (self.sub(t, name), e))

    def run_target(self, t):
        cfg = self.cfg
        all_keys = [m.key for m in metrics_for(cfg, self.tree)]
        if t.notes and t.kind == "bindfs":
            self.skip(t, all_keys, "failed: " + t.notes[0])
            return
        try:
            isolated(60, do_mkdir, t.bench_dir)
            t.bench_made = True
        except PhaseError as e:
            self.skip(t, all_keys, "mkdir %s: %s" % (t.bench_dir, e))
            return
        groups = set(cfg.phases)

        if 1 in groups:  # also when only 2 or 3 was asked for: they use its files
            d = self.sub(t, "small-files")
            r = self.phase(t, ["create1"], "1 create+close", do_create, d, cfg.files)
            if r:
                t.values["create1"] = r["rate"]
                if 2 in groups:
                    r = self.phase(t, ["stat1"], "2 stat", do_stat, d, cfg.files)
                    if r:
                        t.values["stat1"] = r["rate"]
                if 3 in groups:
                    r = self.phase(t, ["unlink1"], "3 unlink", do_unlink, d, cfg.files)
                    if r:
                        t.values["unlink1"] = r["rate"]
            else:
                self.skip(t, [k for p, k in ((2, "stat1"), (3, "unlink1")) if p in groups],
                          "skipped: phase 1 failed")
            self.clear(t, "small-files")

        if 4 in groups:
            d = self.sub(t, "parallel")
            r = self.phase(t, ["createP", "createP_scale"], "4 create+close x%d" % cfg.procs,
                           do_create_parallel, d, cfg.procs, cfg.files)
            if r:
                t.values["createP"] = r["rate"]
                if "create1" in t.values:
                    t.values["createP_scale"] = r["rate"] / t.values["create1"]
                else:
                    t.errors["createP_scale"] = "no phase 1 result"
            self.clear(t, "parallel")

        if 5 in groups:  # also when only 6 was asked for: it reads the file of 5
            d = self.sub(t, "sequential")
            size = cfg.seq_mib * MiB
            r = self.phase(t, ["write", "write_close"], "5 write %d MiB" % cfg.seq_mib,
                           do_write, d, size, self.block)
            if r:
                t.values["write"] = r["rate"]
                t.values["write_close"] = r["close"]
                if 6 in groups:
                    r = self.phase(t, ["read_warm"], "6 warm read", do_read, d, size, self.block)
                    if r:
                        t.values["read_warm"] = r["rate"]
            elif 6 in groups:
                self.skip(t, ["read_warm"], "skipped: phase 5 failed")
            self.clear(t, "sequential")

        if 7 in groups:
            self.run_latency(t)

        if 8 in groups:
            d = self.sub(t, "tree")
            r = self.phase(t, ["tar"], "8 tar xf", do_tar, d, self.tree.tarball)
            if r:
                t.values["tar"] = r["seconds"]
                r = self.phase(t, ["ls"], "8 ls -lR", do_ls, d)
                if r:
                    t.values["ls"] = r["seconds"]
                r = self.phase(t, ["rm"], "8 rm -rf", do_rm, d)
                if r:
                    t.values["rm"] = r["seconds"]
            else:
                self.skip(t, ["ls", "rm"], "skipped: tar xf failed")
            self.clear(t, "tree")

        self.remove_bench_dir(t, max(self.timeout, 60))

    def run_latency(self, t):
        cfg = self.cfg
        d = self.sub(t, "latency")
        size = cfg.big_mib * MiB
        keys_a = ["bigclose", "bigclose_p50", "bigclose_p99", "bigclose_max"]
        keys_b = ["cold_read", "cold_p50", "cold_p99", "cold_max"]
        r = self.phase(t, keys_a, "7a stat while closing %d MiB" % cfg.big_mib,
                       do_close_latency, d, size, self.block, self.interval, cfg.min_samples)
        if not r:
            self.skip(t, keys_b, "skipped: phase 7a failed")
            self.clear(t, "latency")
            return
        t.values["bigclose"] = r["close"]
        for q in ("p50", "p99", "max"):
            t.values["bigclose_" + q] = r[q]
        t.extra["bigclose"] = {"samples": r["samples"]}

        remount = cfg.remount_cmd if t.kind == "zelkfs" else None
        drop = os.geteuid() == 0
        if remount or drop:
            what = " and ".join(x for x in ("remount" if remount else "",
                                              "drop caches" if drop else "") if x)
            ok = self.phase(t, keys_b, "7b " + what, do_cold_prepare, remount, drop,
                            os.path.join(self.base, "remount.log"))
            if ok is None:
                self.clear(t, "latency")
                return
            if remount and not os.path.ismount(t.path):
                self.skip(t, keys_b, "failed: %s is not mounted after --remount-cmd" % t.path)
                return
        if not drop:
            t.notes.append("7b: page cache not dropped (not root): the read may be warm")
        if t.kind == "zelkfs" and not remount and t.fstype().startswith("fuse"):
            t.notes.append("7b: no --remount-cmd: zelkfs read from its own warm cache")
        r = self.phase(t, keys_b, "7b stat during cold read", do_cold_read_latency, d, size,
                       self.block, self.interval, cfg.min_samples)
        if r:
            t.values["cold_read"] = r["rate"]
            for q in ("p50", "p99", "max"):
                t.values["cold_" + q] = r[q]
            t.extra["cold"] = {"samples": r["samples"]}
        self.clear(t, "latency")

    def run(self):
        self.setup()
        for t in self.targets:
            log("== %s: %s (%s)" % (t.name, t.path, t.fstype()))
            self.run_target(t)

    # -- output --

    def rows(self):
        metrics = metrics_for(self.cfg, self.tree)
        out = []
        zel = self.targets[0]
        for m in metrics:
            if not any(m.key in t.values or m.key in t.errors for t in self.targets):
                continue  # not run
            row = {"key": m.key, "phase": m.label.split()[0], "label": m.label, "unit": m.unit,
                   "better": m.better, "values": {}, "errors": {}, "ratios": {}}
            for t in self.targets:
                if m.key in t.values:
                    row["values"][t.name] = t.values[m.key]
                else:
                    row["errors"][t.name] = t.errors.get(m.key, "no result")
            zv = zel.values.get(m.key)
            for t in self.targets[1:]:
                rv = t.values.get(m.key)
                row["ratios"][t.name] = zv / rv if zv is not None and rv else None
            out.append(row)
        return out

    def failed(self):
        return any(r["errors"] for r in self.rows())

    def json(self):
        cfg = self.cfg
        return {
            "targets": [{"name": t.name, "path": t.path, "kind": t.kind, "fstype": t.fstype(),
                         "notes": t.notes, "samples": t.extra} for t in self.targets],
            "options": {"files": cfg.files, "processes": cfg.procs, "seq_mib": cfg.seq_mib,
                        "big_mib": cfg.big_mib, "block_kib": cfg.block_kib,
                        "stat_interval_ms": cfg.stat_interval_ms, "min_samples": cfg.min_samples,
                        "tree": self.tree.summary if self.tree.tarball else None,
                        "remount_cmd": bool(cfg.remount_cmd),
                        "dropped_page_cache": os.geteuid() == 0, "timeout": cfg.timeout},
            "ratio": "zelkfs / reference",
            "results": self.rows(),
            "notes": self.notes,
            "ok": not self.failed(),
        }

    def table(self):
        rows = self.rows()
        refs = self.targets[1:]
        header = ["phase", "unit", "zelkfs"]
        for t in refs:
            header += [t.name, "zelkfs/" + t.name]
        lines = [header]
        errors = []
        for r in rows:
            cells = [r["label"], r["unit"]]
            for i, t in enumerate(self.targets):
                if t.name in r["values"]:
                    cells.append(fmt_value(r["values"][t.name], r["unit"]))
                else:
                    err = r["errors"][t.name]
                    text = err if err.startswith(("failed", "skipped")) else "failed: " + err
                    errors.append("%s, phase %s: %s" % (t.name, r["label"].split()[0], text))
                    cells.append(text if len(text) <= 40 else text[:37] + "...")
                if i > 0:
                    cells.append(fmt_ratio(r["ratios"][t.name]))
            lines.append(cells)
        widths = [max(len(row[c]) for row in lines) for c in range(len(header))]
        out = []
        for n, row in enumerate(lines):
            parts = []
            for c, cell in enumerate(row):
                parts.append(cell.ljust(widths[c]) if c < 2 else cell.rjust(widths[c]))
            out.append("  ".join(parts).rstrip())
            if n == 0:
                out.append("  ".join("-" * w for w in widths))
        out.append("")
        out.append("ratio = zelkfs / reference: above 1 is better for rates and x, "
                   "below 1 is better for s and ms.")
        for t in self.targets:
            out.append("%-8s %s (%s)" % (t.name, t.path, t.fstype()))
            counts = ["%s %d" % (phase, t.extra[key]["samples"])
                      for phase, key in (("7a", "bigclose"), ("7b", "cold")) if key in t.extra]
            if counts:
                out.append("         stats taken during the transfer: %s" % ", ".join(counts))
            for note in t.notes:
                out.append("         note: %s" % note)
        for note in self.notes:
            out.append("note: %s" % note)
        seen = set()
        for e in errors:
            if e not in seen:
                seen.add(e)
                out.append("error: %s" % e)
        return "\n".join(out)


class Tree:
    """The tarball of small files for phase 8, made once in our temp dir."""

    def __init__(self, cfg, base):
        self.cfg = cfg
        self.base = base
        self.tarball = None
        self.summary = "?"

    def prepare(self):
        src = self.cfg.tree
        if src and os.path.isfile(src):
            self.tarball = os.path.abspath(src)
            self.describe()
            return
        if not src:
            src = "/usr/include"
            if not os.path.isdir(src) or count_files(src, 1000) < 1000:
                src = self.generate()
        if not os.path.isdir(src):
            raise SystemExit("bench: --tree %s is neither a directory nor a file" % src)
        self.tarball = os.path.join(self.base, "tree.tar")
        log("making %s from %s ..." % (self.tarball, src))
        files = 0
        with tarfile.open(self.tarball, "w", format=tarfile.GNU_FORMAT) as tar:
            top = os.path.basename(os.path.normpath(src)) or "tree"
            for root, dirs, names in os.walk(src):
                dirs.sort()
                names.sort()
                rel = os.path.relpath(root, src)
                arc = top if rel == "." else os.path.join(top, rel)
                tar.add(root, arcname=arc, recursive=False)
                for name in names:
                    if self.cfg.tree_files and files >= self.cfg.tree_files:
                        break
                    path = os.path.join(root, name)
                    if not (os.path.isfile(path) or os.path.islink(path)):
                        continue
                    try:
                        tar.add(path, arcname=os.path.join(arc, name), recursive=False)
                    except OSError:
                        continue
                    files += 1
                if self.cfg.tree_files and files >= self.cfg.tree_files:
                    break
        self.describe(src)

    def generate(self):
        """A tree of 4,000 small files when /usr/include is missing or small."""
        root = os.path.join(self.base, "generated")
        rnd = random.Random(1)
        for d in range(40):
            sub = os.path.join(root, "d%02d" % d)
            os.makedirs(sub)
            for f in range(100):
                with open(os.path.join(sub, "f%03d.h" % f), "wb") as out:
                    out.write(b"x" * rnd.randrange(0, 16384))
        return root

    def describe(self, src=None):
        files = dirs = 0
        size = 0
        with tarfile.open(self.tarball) as tar:
            for m in tar:
                if m.isdir():
                    dirs += 1
                else:
                    files += 1
                    size += m.size
        self.summary = "%s entries, %.0f MiB" % ("{:,}".format(files + dirs), size / MiB)
        if src:
            self.summary = "%s: %s" % (src if "generated" not in src else "generated tree",
                                       self.summary)


def count_files(top, limit):
    n = 0
    for _, _, names in os.walk(top):
        n += len(names)
        if n >= limit:
            break
    return n


# ---- Command line -----------------------------------------------------------


def parse_phases(text):
    out = set()
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        if "-" in part:
            a, b = part.split("-", 1)
            out.update(range(int(a), int(b) + 1))
        else:
            out.add(int(part.rstrip("ab")))
    if not out or not out <= set(range(1, 9)):
        raise argparse.ArgumentTypeError("phases are numbers from 1 to 8, e.g. 1-3,8")
    if out & {2, 3}:
        out.add(1)
    if 6 in out:
        out.add(5)
    return sorted(out)


def positive(text):
    v = int(text)
    if v <= 0:
        raise argparse.ArgumentTypeError("must be positive: %s" % text)
    return v


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="bench.sh",
        description="Benchmark a zelkfs mount against reference directories and print "
                    "one table of rates and ratios (zelkfs / reference).",
        epilog="Phases: 1 create+close, 2 stat, 3 unlink (1 process), 4 create+close "
               "(several processes), 5 sequential write + close, 6 warm read, 7 stat latency "
               "while a big file is closed (7a) and during its cold read (7b), 8 tar xf / "
               "ls -lR / rm -rf of a tree of small files. Phases 2-3 use the files of phase "
               "1 and phase 6 the file of phase 5. Everything runs under "
               "<target>/zelkfs-bench-<pid> and is removed at the end.")
    p.add_argument("mountpoint", help="the zelkfs mount point (any directory works)")
    p.add_argument("references", nargs="*",
                   help="reference directories (default: a temporary directory on the local "
                        "disk and a bindfs mount of it when bindfs is installed)")
    p.add_argument("--quick", action="store_true",
                   help="small smoke run: 300 files, 32 MiB, 128 MiB big file, 1,000-file tree")
    p.add_argument("--files", type=positive, help="files of phases 1-4, per process (3000)")
    p.add_argument("--procs", type=positive, default=4, help="processes of phase 4 (4)")
    p.add_argument("--seq-mib", type=positive, help="file size of phases 5-6 in MiB (512)")
    p.add_argument("--big-mib", type=positive, help="file size of phase 7 in MiB (1024)")
    p.add_argument("--block-kib", type=positive, default=1024,
                   help="size of each read and write in KiB (1024)")
    p.add_argument("--stat-interval-ms", type=float, default=5.0,
                   help="pause between two stats of phase 7 in ms (5)")
    p.add_argument("--min-samples", type=positive, default=20,
                   help="phase 7 takes stats until the transfer ended and at least this many "
                        "were taken during it (20)")
    p.add_argument("--tree", help="phase 8: a directory to copy as a tarball, or a tarball "
                                  "(default: /usr/include, or a generated tree of 4,000 files)")
    p.add_argument("--tree-files", type=int,
                   help="at most this many files from the tree directory (all; 1000 with --quick)")
    p.add_argument("--remount-cmd", metavar="CMD",
                   help="shell command run before phase 7b on the zelkfs target only: it must "
                        "unmount MOUNTPOINT and mount it again with an empty cache")
    p.add_argument("--no-references", action="store_true",
                   help="measure MOUNTPOINT alone (no default references)")
    p.add_argument("--phases", type=parse_phases, default=list(range(1, 9)),
                   help="which phases to run, e.g. 1-3,7 (all)")
    p.add_argument("--timeout", type=positive, default=1800,
                   help="seconds after which a phase is stopped and counts as failed (1800)")
    p.add_argument("--json", action="store_true", help="print the results as JSON instead")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress lines on stderr")
    cfg = p.parse_args(argv)
    quick = cfg.quick
    cfg.files = cfg.files or (300 if quick else 3000)
    cfg.seq_mib = cfg.seq_mib or (32 if quick else 512)
    cfg.big_mib = cfg.big_mib or (128 if quick else 1024)
    if cfg.tree_files is None:
        cfg.tree_files = 1000 if quick else 0
    if cfg.stat_interval_ms < 0:
        p.error("--stat-interval-ms must not be negative")
    for path in [cfg.mountpoint] + cfg.references:
        try:
            mode = os.stat(path).st_mode
        except OSError as e:
            p.error("%s: %s" % (path, describe(e)))
        if not stat.S_ISDIR(mode):
            p.error("%s is not a directory" % path)
    if cfg.references and cfg.no_references:
        p.error("--no-references with reference directories")
    if cfg.tree and not os.path.exists(cfg.tree):
        p.error("--tree %s does not exist" % cfg.tree)
    cfg.mountpoint = os.path.abspath(cfg.mountpoint)
    cfg.references = [os.path.abspath(r) for r in cfg.references]
    return cfg


def on_signal(signum, _frame):
    raise Interrupted(signum)


def main(argv):
    global QUIET
    cfg = parse_args(argv)
    QUIET = cfg.quiet
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)
    bench = Bench(cfg)
    status = 0
    try:
        log("zelkfs-bench %d on %s, kernel %s" % (os.getpid(), platform.node(),
                                                 platform.release()))
        bench.run()
        if cfg.json:
            print(json.dumps(bench.json(), indent=2))
        else:
            print(bench.table())
        status = 1 if bench.failed() else 0
    except Interrupted as e:
        log("interrupted by signal %d: cleaning up" % e.args[0])
        status = 130
    finally:
        bench.cleanup(interrupted=status == 130)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
