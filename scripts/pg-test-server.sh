#!/usr/bin/env bash
# A PostgreSQL server of its own for the tests, in a folder of its own.
#   Usage: scripts/pg-test-server.sh start DIR | stop DIR
# start: makes a new cluster in DIR/data (initdb), starts it listening on a
#        Unix socket in DIR/socket only (no TCP), trusting every local
#        connection, and writes the URI of its database "postgres" to DIR/uri
#        (and prints it). A server left in DIR by an earlier run is stopped
#        and thrown away first. The server never runs as root: as root the
#        script runs it as the user nobody.
# stop:  stops the server (fast: open connections are ended) and removes DIR.
set -euo pipefail

usage() {
  echo "usage: $0 start DIR | stop DIR" >&2
  exit 2
}
[ $# -eq 2 ] || usage
action=$1
dir=$2

bin=
for candidate in /usr/lib/postgresql/*/bin; do
  [ -x "$candidate/initdb" ] && bin=$candidate
done
if [ -z "$bin" ]; then
  echo "pg-test-server: no PostgreSQL server under /usr/lib/postgresql/*/bin (bash scripts/install-deps.sh installs it)" >&2
  exit 1
fi

# Runs a server program as the unprivileged user when this script is root.
as_server() {
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env -- "$@"
  else
    "$@"
  fi
}

stop_server() {
  if [ -f "$dir/data/postmaster.pid" ]; then
    as_server "$bin/pg_ctl" stop -D "$dir/data" -m fast -w -t 60 >/dev/null 2>&1 || true
  fi
}

case "$action" in
  start)
    stop_server
    rm -rf "$dir"
    mkdir -p "$dir/socket"
    dir=$(cd "$dir" && pwd)
    if [ "$(id -u)" -eq 0 ]; then chown -R nobody:nogroup "$dir"; fi
    if ! as_server "$bin/initdb" -D "$dir/data" -U pkgflash -A trust -E UTF8 --no-locale >"$dir/initdb.log" 2>&1; then
      echo "pg-test-server: initdb failed:" >&2
      cat "$dir/initdb.log" >&2
      exit 1
    fi
    # Tests only: nothing needs to survive a crash of the machine.
    if ! as_server "$bin/pg_ctl" start -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-c listen_addresses='' -k $dir/socket -c fsync=off -c max_connections=200" >/dev/null; then
      echo "pg-test-server: the server did not start:" >&2
      cat "$dir/server.log" >&2
      exit 1
    fi
    uri="postgresql:///postgres?host=$dir/socket&user=pkgflash"
    echo "$uri" >"$dir/uri"
    echo "$uri"
    ;;
  stop)
    stop_server
    rm -rf "$dir"
    ;;
  *)
    usage
    ;;
esac
