#!/usr/bin/env bash
# A throwaway PostgreSQL server for the DB tests, in a directory of the build tree.
#   pg_fixture.sh start <dir>   initdb, listen on 127.0.0.1 on a free port with password login;
#                               writes <dir>/pg.env (PG_PORT, PG_USER, PG_PASSWORD, PG_DATABASE)
#                               or, when the server cannot start, <dir>/pg.skip with the reason
#   pg_fixture.sh stop <dir>    stops the server
#   pg_fixture.sh restart <dir> starts a stopped server again on its port, with its data
# Run as root, the server runs as the postgres OS user (PostgreSQL refuses to run as root).
set -u
cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop|restart <dir>" >&2; exit 2; }

bindir=""
for d in /usr/lib/postgresql/*/bin; do [ -x "$d/initdb" ] && bindir=$d; done
[ -z "$bindir" ] && command -v initdb >/dev/null && bindir=$(dirname "$(command -v initdb)")

as_server() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

skip() {
  echo "$*" > "$dir/pg.skip"
  echo "PostgreSQL fixture skipped: $*"
  exit 0
}

case "$cmd" in
start)
  if [ -f "$dir/pg.env" ] && [ -d "$dir/data" ]; then
    as_server "$bindir/pg_ctl" -D "$dir/data" -m fast stop >/dev/null 2>&1
  fi
  rm -rf "$dir"
  mkdir -p "$dir"
  [ -n "$bindir" ] || skip "no PostgreSQL server binaries (package postgresql)"
  [ -f /usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so ] || [ -f /usr/lib/x86_64-linux-gnu/odbc/psqlodbca.so ] ||
    skip "no PostgreSQL ODBC driver (package odbc-postgresql)"
  if [ "$(id -u)" -eq 0 ]; then
    id postgres >/dev/null 2>&1 || skip "running as root without a postgres OS user"
    chown postgres "$dir"
  fi
  password="tq$(od -An -N8 -tx8 /dev/urandom | tr -d ' ')"
  printf '%s\n' "$password" > "$dir/pw"
  [ "$(id -u)" -eq 0 ] && chown postgres "$dir/pw"
  as_server "$bindir/initdb" -D "$dir/data" -U tqtest --auth=scram-sha-256 --pwfile="$dir/pw" \
    -E UTF8 --locale=C > "$dir/initdb.log" 2>&1 || skip "initdb failed (see $dir/initdb.log)"
  rm -f "$dir/pw"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  as_server "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-p $port -k $dir -c listen_addresses=127.0.0.1" start > "$dir/pg_ctl.log" 2>&1 ||
    skip "the server did not start (see $dir/server.log)"
  printf 'PG_PORT=%s\nPG_USER=tqtest\nPG_PASSWORD=%s\nPG_DATABASE=postgres\n' "$port" "$password" \
    > "$dir/pg.env"
  echo "PostgreSQL listening on 127.0.0.1:$port"
  ;;
stop)
  if [ -d "$dir/data" ]; then
    as_server "$bindir/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
  fi
  ;;
restart)
  port=$(sed -n 's/^PG_PORT=//p' "$dir/pg.env" 2>/dev/null)
  [ -n "$port" ] && [ -d "$dir/data" ] || { echo "no server in $dir" >&2; exit 1; }
  as_server "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-p $port -k $dir -c listen_addresses=127.0.0.1" start > "$dir/pg_ctl.log" 2>&1
  ;;
*)
  echo "usage: $0 start|stop|restart <dir>" >&2
  exit 2
  ;;
esac
