#!/usr/bin/env bash
# A PostgreSQL server of its own for the tests, in a folder of its own.
#   Usage: scripts/pg-test-server.sh start DIR | stop DIR
# start: makes a new cluster (initdb) in a new folder under the temporary
#        folder (which the unprivileged user can reach, and whose path is
#        short enough for a socket), starts it listening on a Unix socket
#        there only (no TCP), trusting every local connection, and writes the
#        URI of its database "postgres" to DIR/uri (and prints it); DIR/server
#        names the server's folder. A server left by an earlier start with the
#        same DIR is stopped and thrown away first. The server never runs as
#        root: as root the script runs it as the user nobody.
# stop:  stops the server (fast: open connections are ended) and removes its
#        folder and DIR.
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

server=
[ -f "$dir/server" ] && server=$(cat "$dir/server")

stop_server() {
  if [ -n "$server" ] && [ -f "$server/data/postmaster.pid" ]; then
    as_server "$bin/pg_ctl" stop -D "$server/data" -m fast -w -t 60 >/dev/null 2>&1 || true
  fi
  [ -n "$server" ] && rm -rf "$server"
  rm -rf "$dir"
}

case "$action" in
  start)
    stop_server
    mkdir -p "$dir"
    server=$(mktemp -d "${TMPDIR:-/tmp}/pkgflash-pg.XXXXXX")
    echo "$server" >"$dir/server"
    mkdir -p "$server/socket"
    if [ "$(id -u)" -eq 0 ]; then chown -R nobody:nogroup "$server"; fi
    chmod 0755 "$server"
    if ! as_server "$bin/initdb" -D "$server/data" -U pkgflash -A trust -E UTF8 --no-locale >"$server/initdb.log" 2>&1; then
      echo "pg-test-server: initdb failed:" >&2
      cat "$server/initdb.log" >&2
      exit 1
    fi
    # Tests only: nothing needs to survive a crash of the machine.
    if ! as_server "$bin/pg_ctl" start -D "$server/data" -l "$server/server.log" -w -t 60 \
      -o "-c listen_addresses='' -k $server/socket -c fsync=off -c max_connections=200" >/dev/null; then
      echo "pg-test-server: the server did not start:" >&2
      cat "$server/server.log" >&2
      exit 1
    fi
    uri="postgresql:///postgres?host=$server/socket&user=pkgflash"
    echo "$uri" >"$dir/uri"
    echo "$uri"
    ;;
  stop)
    stop_server
    ;;
  *)
    usage
    ;;
esac
