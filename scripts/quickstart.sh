#!/usr/bin/env bash
# zelkfs on one machine, with the embedded defaults: a private Redis, the
# metadata server on loopback, the local object store, and a FUSE mount.
#
#   scripts/quickstart.sh start [MOUNTPOINT]   install, build, start, mount
#   scripts/quickstart.sh stop                 unmount, stop the server, stop Redis
#   scripts/quickstart.sh status               what runs, and where things are
#
# Everything lives in one state directory, $ZELKFS_STATE_DIR (default
# ~/.local/state/zelkfs), open to its owner only: Redis data (persistent),
# the object store, the file cache, logs, the process ids, and the secrets
# made by the first start (a Redis password and an admin token for the
# metadata server), without which no other local user can reach Redis or the
# server. Starting again reuses the filesystem and the secrets. The programs are built into $ZELKFS_RELEASE_DIR
# (default build-release/ in the source tree). With $ZELKFS_BIN_DIR set to a
# build directory, the programs are taken from there and nothing is installed
# or built.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
state=${ZELKFS_STATE_DIR:-${HOME}/.local/state/zelkfs}
ns=NS
url=NS/myaccount/1

run="$state/run"
logs="$state/logs"
secrets="$state/secrets"

die() {
  echo "zelkfs: $*" >&2
  echo "zelkfs: logs are in $logs" >&2
  [ "$action" = start ] && echo "zelkfs: stop what was started with: $0 stop" >&2
  exit 1
}

pid_alive() { [ -f "$run/$1.pid" ] && kill -0 "$(cat "$run/$1.pid")" 2>/dev/null; }

# Whether something accepts connections on 127.0.0.1:port.
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# The first port from $1 on that nothing listens on.
free_port() {
  local p=$1
  while port_open "$p"; do p=$((p + 1)); done
  echo "$p"
}

wait_for() {  # wait_for SECONDS DESCRIPTION COMMAND...
  local seconds=$1 what=$2
  shift 2
  for _ in $(seq $((seconds * 10))); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  die "$what did not come up within $seconds s"
}

is_mounted() { mountpoint -q "$1" 2>/dev/null; }

# Stops the process recorded as $1: SIGTERM, then wait up to $2 seconds.
stop_pid() {
  local name=$1 seconds=$2 pid
  pid_alive "$name" || { rm -f "$run/$name.pid"; return 0; }
  pid=$(cat "$run/$name.pid")
  kill -TERM "$pid"
  for _ in $(seq $((seconds * 10))); do
    kill -0 "$pid" 2>/dev/null || { rm -f "$run/$name.pid"; return 0; }
    sleep 0.1
  done
  die "$name (pid $pid) did not stop within $seconds s"
}

build() {
  if [ -n "${ZELKFS_BIN_DIR:-}" ]; then
    bin=$ZELKFS_BIN_DIR
    return
  fi
  "$top/scripts/setup-deps.sh"
  bin="${ZELKFS_RELEASE_DIR:-$top/build-release}"
  echo "Building zelkfs in $bin ..."
  cmake -S "$top" -B "$bin" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELKFS_BUILD_TESTS=OFF >/dev/null
  cmake --build "$bin" -j "$(nproc)" --target zelkfs-server zelkfs-mkfs zelkfs-fuse zelkfs-admin >/dev/null
}

# Makes the secrets once: a password for Redis and an admin token for the
# metadata server, each in a file only its owner can read.
make_secrets() {
  mkdir -p "$secrets"
  chmod 700 "$secrets"
  if [ ! -s "$secrets/redis.password" ]; then
    od -An -tx1 -N32 /dev/urandom | tr -d ' \n' >"$secrets/redis.password.new"
    echo >>"$secrets/redis.password.new"
    mv "$secrets/redis.password.new" "$secrets/redis.password"
  fi
  if [ ! -s "$secrets/admin.token" ]; then
    echo "$(head -c 32 /dev/urandom | base64 -w0) admin" >"$secrets/admin.token.new"
    mv "$secrets/admin.token.new" "$secrets/admin.token"
  fi
  chmod 600 "$secrets/redis.password" "$secrets/admin.token"
}

# redis-cli with the password, which it takes from the environment: on its
# command line every local user would see it.
redis_cli() { REDISCLI_AUTH=$(head -n1 "$secrets/redis.password") redis-cli "$@"; }

start() {
  local mnt=${1:-}
  # Whatever the script makes from here on is for its user alone.
  umask 077
  mkdir -p "$state"
  chmod 700 "$state"
  mkdir -p "$run" "$logs" "$state/redis" "$state/conf" "$state/store" "$state/cache"
  make_secrets
  if [ -z "$mnt" ]; then
    mnt=$(cat "$run/mountpoint" 2>/dev/null || echo "$HOME/zelkfs")
  fi
  mnt=$(realpath -m "$mnt")
  if [ -e "$mnt" ] && [ ! -d "$mnt" ]; then
    die "the mount point $mnt is not a directory"
  fi

  if pid_alive fuse && is_mounted "$(cat "$run/mountpoint")"; then
    echo "zelkfs is already mounted at $(cat "$run/mountpoint")"
    exit 0
  fi
  build

  # Ports are chosen once and kept, so that a restart finds the same server.
  if [ ! -f "$run/ports" ]; then
    echo "redis_port=$(free_port 6390)" >"$run/ports"
    echo "server_port=$(free_port 4341)" >>"$run/ports"
  fi
  # shellcheck source=/dev/null
  . "$run/ports"
  local server="127.0.0.1:$server_port"
  echo "$mnt" >"$run/mountpoint"

  # The storage layer finds its store through this configuration, and the
  # programs their credentials: the server its Redis password and the
  # tokens it accepts, mkfs and the mount the token they send.
  printf '%s\n' "backend = local" "root = $state/store" \
    "metadata_token_file = $secrets/admin.token" \
    "redis_password_file = $secrets/redis.password" >"$state/conf/$ns.conf"
  chmod 600 "$state/conf/$ns.conf"
  export ZELK_CONF_DIR="$state/conf"

  # A Redis left running by a start of the days before passwords would keep
  # serving everyone, and so would its server: both must be restarted.
  if pid_alive redis && [ "$(redis-cli -p "$redis_port" ping 2>/dev/null)" = PONG ]; then
    die "Redis (pid $(cat "$run/redis.pid")) runs without a password; run '$0 stop', then start again"
  fi
  if ! pid_alive redis; then
    port_open "$redis_port" && die "port $redis_port (Redis) is taken by another program"
    # The password goes in as configuration on standard input: on the
    # command line every local user would see it.
    redis-server - --port "$redis_port" --bind 127.0.0.1 --dir "$state/redis" \
      --appendonly yes --appendfsync everysec --daemonize no \
      --logfile "$logs/redis.log" >>"$logs/redis.log" 2>&1 \
      <<<"requirepass $(head -n1 "$secrets/redis.password")" &
    echo $! >"$run/redis.pid"
    wait_for 20 "Redis" redis_ready
  fi

  if ! pid_alive server; then
    port_open "$server_port" && die "port $server_port (zelkfs-server) is taken by another program"
    "$bin/server/zelkfs-server" -b "$server" -r 127.0.0.1 -p "$redis_port" "$ns" \
      >>"$logs/server.log" 2>&1 &
    echo $! >"$run/server.pid"
    wait_for 20 "zelkfs-server" port_open "$server_port"
  fi

  if [ ! -f "$state/filesystem" ]; then
    if ! "$bin/mkfs/zelkfs-mkfs" -s "$server" "$url" >>"$logs/mkfs.log" 2>&1; then
      die "zelkfs-mkfs failed for $url"
    fi
    echo "$url" >"$state/filesystem"
  fi

  mkdir -p "$mnt" || die "cannot create the mount point $mnt"
  is_mounted "$mnt" && die "$mnt is already a mount point"
  "$bin/fuse/zelkfs-fuse" "$mnt" -f --zelkfs-server "$server" --zelkfs-user-url "$url" \
    --zelkfs-cache-dir "$state/cache" >>"$logs/fuse.log" 2>&1 &
  echo $! >"$run/fuse.pid"
  for _ in $(seq 200); do
    is_mounted "$mnt" && break
    pid_alive fuse || die "zelkfs-fuse could not mount $mnt"
    sleep 0.1
  done
  is_mounted "$mnt" || die "zelkfs-fuse did not mount $mnt within 20 s"

  cat <<EOF
zelkfs is mounted at $mnt
  filesystem      $url
  metadata server $server (Redis on 127.0.0.1:$redis_port)
  state           $state (object store in store/, Redis data in redis/, cache in cache/)
  secrets         $secrets (Redis password in redis.password, admin token in admin.token)
  logs            $logs
Stop it with: $0 stop
EOF
}

redis_ready() { [ "$(redis_cli -p "$redis_port" ping 2>/dev/null)" = PONG ]; }

stop() {
  [ -d "$run" ] || { echo "zelkfs is not running (no state in $state)"; return 0; }
  local mnt
  mnt=$(cat "$run/mountpoint" 2>/dev/null || true)
  if [ -n "$mnt" ] && is_mounted "$mnt"; then
    # Unmounting lets the daemon write back what is still cached, then exit.
    if ! fusermount -u "$mnt" 2>>"$logs/fuse.log" && ! umount "$mnt" 2>>"$logs/fuse.log"; then
      die "cannot unmount $mnt (is it in use? close the programs using it and try again)"
    fi
  fi
  stop_pid fuse 60
  stop_pid server 30
  stop_pid redis 30
  echo "zelkfs stopped (state kept in $state)"
}

status() {
  local name
  for name in redis server fuse; do
    if pid_alive "$name"; then
      echo "$name: running (pid $(cat "$run/$name.pid"))"
    else
      echo "$name: stopped"
    fi
  done
  [ -f "$run/mountpoint" ] && echo "mount point: $(cat "$run/mountpoint")"
  echo "state: $state"
  echo "secrets: $secrets (Redis password: redis.password, metadata admin token: admin.token)"
  echo "configuration: $state/conf/$ns.conf"
  echo "logs: $logs"
}

action=${1:-}
case "$action" in
  start) shift; start "$@" ;;
  stop) stop ;;
  status) status ;;
  *)
    echo "Usage: $0 start [MOUNTPOINT] | stop | status" >&2
    exit 2
    ;;
esac
