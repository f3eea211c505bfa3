#!/usr/bin/env bash
# A throw-away PostgreSQL cluster for the tests, in a temporary folder, reached only through a
# Unix socket in that folder, owned by an unprivileged user:
#   pg-cluster.sh start STATE    initdb and start; STATE (a file) then says where it is
#   pg-cluster.sh stop STATE     stop it and remove the folder and STATE
#   pg-cluster.sh halt STATE     stop the server, keeping its data (a server gone away)
#   pg-cluster.sh crash STATE    kill the server at once, as a power cut would
#   pg-cluster.sh resume STATE   start it again
#   pg-cluster.sh freeze STATE   SIGSTOP the server's processes (a server that never answers)
#   pg-cluster.sh thaw STATE     SIGCONT them
# STATE holds key=value lines: dir, host (the socket's folder), port, user, password, bin;
# or only `skip=...` when no server binaries are installed. With KIV_CI=1 that is an error:
# CI installs them, so its PostgreSQL tests never skip.
set -euo pipefail
command=${1:?usage: pg-cluster.sh start|stop|halt|crash|resume|freeze|thaw STATE}
state=${2:?usage: pg-cluster.sh start|stop|halt|crash|resume|freeze|thaw STATE}

server_bin() {
  local d
  for d in ${KIV_PG_BIN:-} "$(pg_config --bindir 2>/dev/null || true)" /usr/lib/postgresql/*/bin; do
    [[ -n $d && -x $d/initdb && -x $d/pg_ctl ]] && { echo "$d"; return 0; }
  done
  return 1
}

# The server may not run as root: as root, everything runs as a user of its own.
as_owner() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u "$owner" -- "$@"
  else
    "$@"
  fi
}

read_state() {
  [[ -f $state ]] || { echo "pg-cluster.sh: no cluster recorded in $state" >&2; exit 2; }
  dir=$(sed -n 's/^dir=//p' "$state")
  bin=$(sed -n 's/^bin=//p' "$state")
  owner=$(sed -n 's/^owner=//p' "$state")
  [[ -n $dir ]] || { echo "pg-cluster.sh: $state records no cluster (skipped)" >&2; exit 2; }
}

case $command in
  start)
    if ! bin=$(server_bin); then
      if [[ ${KIV_CI:-} == 1 ]]; then
        echo "pg-cluster.sh: no PostgreSQL server binaries (initdb, pg_ctl), and KIV_CI=1: install Debian's postgresql" >&2
        exit 1
      fi
      echo "skip=no PostgreSQL server binaries (initdb, pg_ctl) installed" > "$state"
      echo "pg-cluster.sh: no PostgreSQL server binaries installed; the PostgreSQL tests skip"
      exit 0
    fi
    owner=$(id -un)
    if [[ $(id -u) -eq 0 ]]; then
      owner=kivpg
      id -u "$owner" >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin "$owner"
    fi
    dir=$(mktemp -d /tmp/kiv-pg-XXXXXX)
    chmod 755 "$dir"
    password="kiv-$(od -An -N8 -tx8 /dev/urandom | tr -d ' ')"
    printf '%s\n' "$password" > "$dir/pw"
    chown -R "$owner" "$dir"
    as_owner "$bin/initdb" -D "$dir/data" -U kiv --pwfile="$dir/pw" --auth=scram-sha-256 -E UTF8 --locale=C \
      >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
    rm -f "$dir/pw"
    cat >> "$dir/data/postgresql.conf" <<CONF
listen_addresses = ''
unix_socket_directories = '$dir'
port = 5432
max_connections = 120
fsync = off
full_page_writes = off
CONF
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start >/dev/null ||
      { cat "$dir/server.log" >&2; exit 1; }
    printf 'dir=%s\nhost=%s\nport=5432\nuser=kiv\npassword=%s\nbin=%s\nowner=%s\n' \
      "$dir" "$dir" "$password" "$bin" "$owner" > "$state"
    echo "pg-cluster.sh: PostgreSQL $("$bin/pg_ctl" --version | awk '{print $3}') on $dir/.s.PGSQL.5432"
    ;;
  stop)
    [[ -f $state ]] && ! grep -q '^dir=' "$state" && { rm -f "$state"; exit 0; }
    read_state
    as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
    rm -rf "$dir" "$state"
    ;;
  halt)
    read_state
    as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null
    ;;
  crash)
    read_state
    as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w -t 60 stop >/dev/null
    ;;
  resume)
    read_state
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start >/dev/null
    ;;
  freeze|thaw)
    # The server and its backends stopped (SIGSTOP) or let go on (SIGCONT): a server that still
    # holds its connections, and their sockets, but never answers.
    read_state
    pid=$(head -n 1 "$dir/data/postmaster.pid")
    signal=STOP
    [[ $command == thaw ]] && signal=CONT
    kill -"$signal" "$pid" $(ps -o pid= --ppid "$pid")
    ;;
  *)
    echo "pg-cluster.sh: unknown command '$command' (start, stop, halt, crash, resume, freeze, thaw)" >&2
    exit 2
    ;;
esac
