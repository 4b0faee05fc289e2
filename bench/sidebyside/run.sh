#!/usr/bin/env bash
# Side-by-side performance bench of the bridge against direct HTTPS, nginx and stunnel.
#
#   run.sh [--bridge BINARY|FILE.py] [--quick] [--only P1,P1R,P2,P3,P4,P5,P6]
#          [--printer-cpus LIST] [--keep]
#
# Builds two private network namespaces linked by one veth pair
#   desk    10.42.0.23/24  (clients, the bridges)
#   printer 10.42.0.1/24   (the fake printer: nginx, HTTPS on 10.42.0.1:8000)
# and nothing else: no default route, no link to the root namespace. Every
# process that talks to the network runs inside them. Prints one table;
# results also go to bench/results/bench-<time>.{md,tsv,json,svg} (+ -logs/).
# Env: BENCH_KEY=rsa (default, RSA-2048) | ec (ECDSA P-256) for the printer's certificates;
# BENCH_WORK (default /tmp/korrin-bench) for the client's build and the run's folders;
# BENCH_RESULTS (default bench/results) for the reports. --printer-cpus gives the fake printer
# processors of its own (taskset's list), as a real printer, another machine, has.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
WORK="${BENCH_WORK:-/tmp/korrin-bench}"
RESULTS="${BENCH_RESULTS:-$(dirname "$HERE")/results}"
mkdir -p "$WORK" "$RESULTS"

BRIDGE=""
QUICK=()
ONLY=()
PRINTER_CPUS=()
KEEP=0
usage() { sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case "$1" in
    --bridge) [ $# -ge 2 ] || { usage; exit 2; }; BRIDGE="$(readlink -f "$2")"; shift 2 ;;
    --quick) QUICK=(--quick); shift ;;
    --printer-cpus) [ $# -ge 2 ] || { usage; exit 2; }; PRINTER_CPUS=(--printer-cpus "$2"); shift 2 ;;
    --keep) KEEP=1; shift ;;   # keep the run directory (configs, pki) after the run
    --only) [ $# -ge 2 ] || { usage; exit 2; }; ONLY=(--only "$2"); shift 2 ;;   # e.g. --only P1,P1R
    -h|--help) usage; exit 0 ;;
    *) echo "run.sh: unknown argument $1" >&2; usage >&2; exit 2 ;;
  esac
done

[ "$(id -u)" = 0 ] || { echo "run.sh: must run as root (network namespaces)" >&2; exit 2; }
if [ -n "$BRIDGE" ] && [ ! -f "$BRIDGE" ]; then echo "run.sh: no such file: $BRIDGE" >&2; exit 2; fi

# ---- tools ------------------------------------------------------------------------------
missing=()
for t in ip nginx stunnel4 wrk curl gcc openssl cmp ss; do command -v "$t" >/dev/null || missing+=("$t"); done
[ -f /usr/lib/nginx/modules/ngx_http_echo_module.so ] || missing+=("nginx echo module")
[ -f /usr/include/openssl/ssl.h ] || missing+=("libssl-dev")
if [ ${#missing[@]} -gt 0 ]; then
  echo "run.sh: missing: ${missing[*]}" >&2
  echo "  install them with: scripts/install-deps --bench" >&2
  exit 2
fi
PY=/usr/bin/python3
[ -x "$PY" ] || PY="$(command -v python3)"

# ---- build the client ---------------------------------------------------------------------
mkdir -p "$WORK/build"
if [ ! -x "$WORK/build/hclient" ] || [ "$HERE/hclient.c" -nt "$WORK/build/hclient" ]; then
  gcc -O2 -Wall -o "$WORK/build/hclient" "$HERE/hclient.c" -lssl -lcrypto -lpthread
fi

# ---- namespaces -------------------------------------------------------------------------------
TAG="$$"
DESK="pbench-desk-$TAG"
PRN="pbench-printer-$TAG"
RUN="$WORK/.run/$TAG"
mkdir -p "$RUN"
: > "$RUN/pids"
BENCH_PID=""
NS_MADE=()

cleanup() {
  local rc=$?
  set +e
  trap - EXIT INT TERM HUP
  if [ -n "$BENCH_PID" ] && kill -0 "$BENCH_PID" 2>/dev/null; then
    kill -TERM "$BENCH_PID" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$BENCH_PID" 2>/dev/null || break; sleep 0.1; done
  fi
  # processes bench.py started and recorded (by PID)
  if [ -s "$RUN/pids" ]; then
    while read -r pid; do [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null; done < "$RUN/pids"
  fi
  # whatever is still inside our own namespaces was started by us (by PID)
  for ns in "${NS_MADE[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -TERM "$pid" 2>/dev/null; done
  done
  sleep 0.3
  for ns in "${NS_MADE[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  done
  sleep 0.1
  for ns in "${NS_MADE[@]}"; do ip netns del "$ns" 2>/dev/null; done
  if [ "$rc" != 0 ] && [ "$rc" != 4 ] && [ -d "$RUN/logs" ]; then   # 4: measured, but a check failed
    cp -r "$RUN/logs" "$RESULTS/failed-$(date +%Y%m%d-%H%M%S)-logs"
    echo "run.sh: logs of the failed run copied to $RESULTS/" >&2
  fi
  if [ "$KEEP" = 1 ]; then echo "run.sh: kept $RUN" >&2; else rm -rf "$RUN"; fi
  rmdir "$WORK/.run" 2>/dev/null
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

abort() { echo "run.sh: ABORT: $*" >&2; exit 1; }

ip netns add "$DESK" || abort "cannot create namespace $DESK"
NS_MADE+=("$DESK")
ip netns add "$PRN" || abort "cannot create namespace $PRN"
NS_MADE+=("$PRN")
# the veth pair is created with both ends directly inside the two namespaces
ip link add dsk0 netns "$DESK" type veth peer name prn0 netns "$PRN" || abort "cannot create veth pair"
ip -n "$DESK" addr add 10.42.0.23/24 dev dsk0 || abort "address desk"
ip -n "$PRN" addr add 10.42.0.1/24 dev prn0 || abort "address printer"
ip netns exec "$DESK" sysctl -qw net.ipv6.conf.dsk0.disable_ipv6=1 || true
ip netns exec "$PRN" sysctl -qw net.ipv6.conf.prn0.disable_ipv6=1 || true
for ns in "$DESK" "$PRN"; do
  ip -n "$ns" link set lo up || abort "lo up in $ns"
done
ip -n "$DESK" link set dsk0 up || abort "dsk0 up"
ip -n "$PRN" link set prn0 up || abort "prn0 up"

# ---- safety checks: abort (never fall back) unless the namespaces are exactly as intended ----
check_ns() {  # ns ifname peer-ns
  local ns="$1" ifn="$2" peer="$3" links want routes
  links="$(ip -n "$ns" -o link show 2>/dev/null | awk -F': ' '{print $2}' | sed 's/@.*//' | sort | tr '\n' ' ')"
  want="$(printf '%s\n' lo "$ifn" | sort | tr '\n' ' ')"
  [ "$links" = "$want" ] || abort "$ns has links [$links], expected [$want]"
  ip -n "$ns" -d link show "$ifn" 2>/dev/null | grep -q "link-netns $peer" || abort "$ifn in $ns is not linked to $peer"
  routes="$(ip -n "$ns" -4 route show | sort | tr '\n' ';')"
  case "$routes" in
    "10.42.0.0/24 dev $ifn proto kernel scope link src "*) ;;
    *) abort "$ns has unexpected IPv4 routes: $routes" ;;
  esac
  [ "$(ip -n "$ns" -4 route show | wc -l)" = 1 ] || abort "$ns has more than one IPv4 route"
  ip -n "$ns" -4 route show default | grep -q . && abort "$ns has a default route"
  ip -n "$ns" -6 route show default 2>/dev/null | grep -q . && abort "$ns has an IPv6 default route"
  [ "$(readlink /proc/self/ns/net)" != "$(ip netns exec "$ns" readlink /proc/self/ns/net)" ] || abort "$ns is the root namespace"
  return 0
}
check_ns "$DESK" dsk0 "$PRN"
check_ns "$PRN" prn0 "$DESK"
ip -n "$DESK" -4 route get 10.42.0.1 | grep -q "dev dsk0" || abort "10.42.0.1 is not reached through dsk0 in $DESK"
ip -n "$DESK" -4 route get 192.0.2.1 >/dev/null 2>&1 && abort "$DESK can route to other addresses"
echo "run.sh: namespaces $DESK (10.42.0.23) <-> $PRN (10.42.0.1) ready and checked" >&2

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

"$PY" "$HERE/bench.py" --desk "$DESK" --printer "$PRN" --run "$RUN" --results "$RESULTS" \
  --hclient "$WORK/build/hclient" --python "$PY" ${BRIDGE:+--bridge "$BRIDGE"} "${QUICK[@]}" "${ONLY[@]}" "${PRINTER_CPUS[@]}" &
BENCH_PID=$!
set +e
wait "$BENCH_PID"
rc=$?
set -e
BENCH_PID=""
exit $rc
