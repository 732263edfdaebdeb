#!/usr/bin/env bash
# Throughput of zelkfs on S3 against the same transfers made directly.
#
#   scripts/bench-s3.sh [SIZE_MIB]      (default 1024)
#
# Starts, in a temporary directory, an S3 server (shared/services/s3/start-s3),
# Redis, zelkfs-server and a zelkfs-fuse mount on a fresh bucket, and
# measures, ZELKFS_BENCH_ROUNDS times (default 3) in turn, reporting medians:
#   write   sequential write of SIZE_MIB MiB into the mount, close included
#           (the close uploads the file to the bucket); the two steps are
#           also shown apart
#   read    the same file read back after a remount with an empty cache, so
#           every byte comes from the bucket
# and the same two transfers done directly on the same server: with curl
# (--aws-sigv4; one PUT, one GET) and, when python3 can import boto3, with
# boto3's upload_file and download_file (parts and ranges in parallel). It
# also reads with curl the object zelkfs stored: how an object is stored
# (whole, or in parts by a multipart upload) changes how fast some stores
# serve it. Uses the release build in build-release/ (made when missing).
# Stops everything it started, also on failure or interruption.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
size_mib=${1:-1024}
rounds=${ZELKFS_BENCH_ROUNDS:-3}
s3_tools=${ZELKFS_S3_TOOLS:-$top/../shared/services/s3}
bin=$top/build-release
ns=NS
url=NS/bench/1

work=$(mktemp -d /tmp/zelkfs-bench.XXXXXX)
pids=()
mnt=$work/mnt
s3_started=0

cleanup() {
  set +e
  if mountpoint -q "$mnt" 2>/dev/null; then fusermount -u "$mnt" || umount -l "$mnt"; fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null && wait "${pids[i]}" 2>/dev/null
  done
  [ "$s3_started" = 1 ] && "$s3_tools/stop-s3" "$work/s3" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { echo "bench-s3: $*" >&2; }
die() { say "$*"; exit 1; }
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_for() {  # SECONDS WHAT COMMAND...
  local n=$(($1 * 10)) what=$2
  shift 2
  for _ in $(seq "$n"); do "$@" && return 0; sleep 0.1; done
  die "$what did not come up within $(($n / 10)) s"
}
now() { date +%s.%N; }
rate() { awk -v mib="$size_mib" -v s="$1" 'BEGIN { printf "%.1f", mib / s }'; }

if [ ! -x "$bin/fuse/zelkfs-fuse" ] || [ ! -x "$bin/server/zelkfs-server" ] ||
   [ ! -x "$bin/mkfs/zelkfs-mkfs" ]; then
  say "building the release programs in $bin ..."
  cmake -S "$top" -B "$bin" -DCMAKE_BUILD_TYPE=Release -DZELKFS_BUILD_TESTS=OFF >/dev/null
  cmake --build "$bin" -j2 --target zelkfs-server zelkfs-mkfs zelkfs-fuse >/dev/null
fi

# ---- S3 server and bucket
say "starting the S3 server ..."
s3_port=$(free_port)
s3_started=1
"$s3_tools/start-s3" "$work/s3" "$s3_port" >"$work/s3.info" 2>"$work/s3.log" ||
  die "start-s3 failed: $(tail -5 "$work/s3.log")"
# shellcheck disable=SC1090
. <(sed 's/^/s3_/' "$work/s3.info")
sign=(--aws-sigv4 "aws:amz:$s3_region:s3" --user "$s3_access_key:$s3_secret_key"
      -H "x-amz-content-sha256: UNSIGNED-PAYLOAD")
curl -fsS "${sign[@]}" -X PUT "$s3_endpoint/bench" >/dev/null || die "cannot create the bucket"

mkdir -p "$work/conf" "$work/redis" "$work/cache" "$mnt"
umask 077
cat >"$work/conf/$ns.conf" <<EOF
backend = s3
endpoint = $s3_endpoint
region = $s3_region
bucket = bench
access_key = $s3_access_key
secret_key = $s3_secret_key
EOF
umask 022
export ZELK_CONF_DIR=$work/conf

# ---- Redis, server, filesystem
redis_port=$(free_port)
redis-server --port "$redis_port" --bind 127.0.0.1 --dir "$work/redis" --save "" \
  --appendonly no >"$work/redis.log" 2>&1 &
pids+=($!)
wait_for 20 redis-server port_open "$redis_port"
server_port=$(free_port)
server=127.0.0.1:$server_port
"$bin/server/zelkfs-server" -b "$server" -r 127.0.0.1 -p "$redis_port" -g -1 "$ns" \
  >"$work/server.log" 2>&1 &
pids+=($!)
wait_for 20 zelkfs-server port_open "$server_port"
"$bin/mkfs/zelkfs-mkfs" -s "$server" "$url" >"$work/mkfs.log" 2>&1 ||
  die "zelkfs-mkfs failed: $(cat "$work/mkfs.log")"

mount_fs() {  # cache directory
  "$bin/fuse/zelkfs-fuse" "$mnt" -f --zelkfs-server "$server" --zelkfs-user-url "$url" \
    --zelkfs-cache-dir "$1" >>"$work/fuse.log" 2>&1 &
  fuse_pid=$!
  pids+=("$fuse_pid")
  wait_for 20 "the mount" mountpoint -q "$mnt"
}
unmount_fs() {
  fusermount -u "$mnt"
  wait "$fuse_pid" || true
}

# ---- the transfers
zelkfs_write_once() {  # prints: write seconds, close seconds
  python3 - "$mnt/big" "$size_mib" <<'EOF'
import os, sys, time
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
buf = bytes(1 << 20)
t0 = time.monotonic()
for _ in range(int(sys.argv[2])):
    view = memoryview(buf)
    while view:
        view = view[os.write(fd, view):]
t1 = time.monotonic()
os.close(fd)
t2 = time.monotonic()
print(t1 - t0, t2 - t1)
EOF
}
timed() {  # COMMAND...: prints the seconds it took
  local t0 t1
  t0=$(now)
  "$@"
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
boto3_run() {  # put|get KEY FILE: prints the seconds it took
  S3_ENDPOINT=$s3_endpoint S3_REGION=$s3_region S3_ACCESS_KEY=$s3_access_key \
    S3_SECRET_KEY=$s3_secret_key python3 - "$@" <<'EOF'
import os, sys, time
import boto3
from botocore.config import Config
s3 = boto3.client("s3", endpoint_url=os.environ["S3_ENDPOINT"], region_name=os.environ["S3_REGION"],
                  aws_access_key_id=os.environ["S3_ACCESS_KEY"],
                  aws_secret_access_key=os.environ["S3_SECRET_KEY"],
                  config=Config(s3={"addressing_style": "path"}))
op, key, path = sys.argv[1:]
t0 = time.monotonic()
if op == "put":
    s3.upload_file(path, "bench", key)
else:
    s3.download_file("bench", key, path)
print(time.monotonic() - t0)
EOF
}
stored_key() {  # the object zelkfs stored: the largest under the filesystem's prefix
  curl -fsS "${sign[@]}" "$s3_endpoint/bench?list-type=2&prefix=bench%2F1%2F" | python3 -c '
import re, sys
keys = re.findall(r"<Key>([^<]*)</Key>.*?<Size>(\d+)</Size>", sys.stdin.read())
print(max(keys, key=lambda kv: int(kv[1]))[0])'
}
have_boto3=0
python3 -c 'import boto3' 2>/dev/null && have_boto3=1
direct=curl
[ "$have_boto3" = 1 ] && direct="curl and boto3"

dd if=/dev/zero of="$work/source" bs=1M count="$size_mib" status=none
w_s=() c_s=() zw=() zr=() dw=() dr=() sr=() bw=() br=()
for ((round = 1; round <= rounds; round++)); do
  # The writes first, then the reads once the disk has taken every write:
  # a read right after a write of its own runs beside that write's
  # writeback and is slowed by it, for zelkfs and direct alike.
  say "round $round of $rounds: writes of $size_mib MiB: zelkfs, then $direct ..."
  mount_fs "$work/cache"
  # Timed in two steps: the writes (into the mount's cache) and the close
  # (the upload to the bucket).
  read -r write_s close_s < <(zelkfs_write_once)
  unmount_fs
  rm -rf "$work/cache"
  w_s+=("$write_s") c_s+=("$close_s")
  zw+=("$(awk -v a="$write_s" -v b="$close_s" 'BEGIN { print a + b }')")
  dw+=("$(timed curl -fsS "${sign[@]}" -T "$work/source" -o /dev/null "$s3_endpoint/bench/direct")")
  [ "$have_boto3" = 1 ] && bw+=("$(boto3_run put boto3 "$work/source")")
  sync

  say "round $round of $rounds: reads: zelkfs through a fresh cache, then $direct ..."
  mount_fs "$work/cache2"
  zr+=("$(timed dd if="$mnt/big" of=/dev/null bs=1M status=none)")
  unmount_fs
  rm -rf "$work/cache2"
  dr+=("$(timed curl -fsS "${sign[@]}" -o /dev/null "$s3_endpoint/bench/direct")")
  stored=$(stored_key)
  sr+=("$(timed curl -fsS "${sign[@]}" -o /dev/null "$s3_endpoint/bench/$stored")")
  if [ "$have_boto3" = 1 ]; then
    br+=("$(boto3_run get boto3 "$work/boto3.out")")
    rm -f "$work/boto3.out"
  fi
done
rm -f "$work/source"

row() {  # LABEL ZELKFS_SECONDS DIRECT_SECONDS
  printf '%-48s %12s %12s %7s%%\n' "$1" "$(rate "$2")" "$(rate "$3")" \
    "$(awk -v z="$2" -v d="$3" 'BEGIN { printf "%.0f", 100 * d / z }')"
}
zelkfs_write=$(median "${zw[@]}")
zelkfs_read=$(median "${zr[@]}")
printf '\n%s MiB, median of %d rounds\n' "$size_mib" "$rounds"
printf '%-48s %12s %12s %8s\n' "transfer" "zelkfs MiB/s" "direct MiB/s" "ratio"
row "write, against curl (one PUT)" "$zelkfs_write" "$(median "${dw[@]}")"
row "read, against curl (one GET)" "$zelkfs_read" "$(median "${dr[@]}")"
row "read, against curl of the object zelkfs stored" "$zelkfs_read" "$(median "${sr[@]}")"
if [ "$have_boto3" = 1 ]; then
  row "write, against boto3 upload_file" "$zelkfs_write" "$(median "${bw[@]}")"
  row "read, against boto3 download_file" "$zelkfs_read" "$(median "${br[@]}")"
else
  echo "(no boto3 rows: python3 cannot import boto3; apt-get install python3-boto3)"
fi
printf '\nzelkfs write: %.1f s of writes into the mount (%s MiB/s), %.1f s of close (upload, %s MiB/s)\n' \
  "$(median "${w_s[@]}")" "$(rate "$(median "${w_s[@]}")")" "$(median "${c_s[@]}")" \
  "$(rate "$(median "${c_s[@]}")")"
echo "seconds per round:"
echo "  zelkfs write ${zw[*]}; zelkfs read ${zr[*]}"
echo "  curl write ${dw[*]}; curl read ${dr[*]}; curl read of the object zelkfs stored ${sr[*]}"
[ "$have_boto3" = 1 ] && echo "  boto3 write ${bw[*]}; boto3 read ${br[*]}"
exit 0
