#!/bin/bash
# Start-up time and memory of the windowed application under a private Xvfb.
#   time to the page ("/") and to the first API answer, from process start,
#   taken from the arrival of the request trace lines on standard error;
#   peak memory (VmHWM) of sitewarden and of its web view processes once the
#   page has loaded.
# Floor, same run: the same program started without a display, which does
# everything up to the window (data folder, store, API handler) and exits.
# Usage: bench/window_startup.sh [build folder] [runs]   (default: build 3)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$here/build"}
runs=${2:-3}
bin="$build/sitewarden"
[ -x "$bin" ] || { echo "no $bin; build it first" >&2; exit 1; }
command -v Xvfb >/dev/null || { echo "Xvfb is needed (package xvfb)" >&2; exit 1; }
command -v dbus-daemon >/dev/null || { echo "dbus-daemon is needed" >&2; exit 1; }

tmp=$(mktemp -d)
xpid='' bpid='' apid=
cleanup() {
    if [ -n "$apid" ]; then kill -KILL -- "-$apid" 2>/dev/null || true; fi
    if [ -n "$bpid" ]; then kill "$bpid" 2>/dev/null || true; fi
    if [ -n "$xpid" ]; then kill "$xpid" 2>/dev/null || true; fi
    wait 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

# A private display and session bus.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1600x1000x24 3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
xpid=$!
for _ in $(seq 600); do [ -s "$tmp/display" ] && break; sleep 0.1; done
display=":$(head -n 1 "$tmp/display")"
[ "$display" != ":" ] || { echo "Xvfb did not start" >&2; cat "$tmp/xvfb.log" >&2; exit 1; }
mkdir -p "$tmp/bus"
dbus-daemon --session --nofork --print-address=3 --address="unix:dir=$tmp/bus" 3>"$tmp/bus.addr" \
    >"$tmp/dbus.log" 2>&1 &
bpid=$!
for _ in $(seq 600); do [ -s "$tmp/bus.addr" ] && break; sleep 0.1; done
bus=$(head -n 1 "$tmp/bus.addr")
[ -n "$bus" ] || { echo "dbus-daemon did not start" >&2; exit 1; }

now_ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }

# Sum of VmHWM over a process and its descendants, and the list of them.
tree() {
    local pid=$1 f child kids
    echo "$pid"
    for f in /proc/"$pid"/task/*/children; do
        kids=()
        read -r -a kids <"$f" 2>/dev/null || true
        for child in "${kids[@]}"; do tree "$child"; done
    done
}
hwm_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
# Proportional set size: shared libraries counted once across the processes.
pss_kb() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }

run_env() {
    local n=$1
    mkdir -p "$tmp/$n/home" "$tmp/$n/config" "$tmp/$n/data" "$tmp/$n/cache" "$tmp/$n/store" "$tmp/$n/runtime"
    chmod 700 "$tmp/$n/runtime"
    cat >"$tmp/$n/store/config.json" <<'JSON'
{"version":1,"sites":{"shop":{"name":"shop","root":"/srv/shop","schedule":{"last_run":"0001-01-01T00:00:00Z"}}}}
JSON
    echo PATH="$PATH" HOME="$tmp/$n/home" XDG_CONFIG_HOME="$tmp/$n/config" XDG_DATA_HOME="$tmp/$n/data" \
        XDG_CACHE_HOME="$tmp/$n/cache" XDG_RUNTIME_DIR="$tmp/$n/runtime" \
        VANTOR_CONFIG="$tmp/$n/store/config.json" VANTOR_BACKUPS="$tmp/$n/backups" TMPDIR="$tmp/$n"
}

# Floor: start-up without a display (everything but the window).
floor_total=0
for i in $(seq "$runs"); do
    t0=$(now_ms)
    # shellcheck disable=SC2046
    env -i $(run_env "floor$i") "$bin" 2>/dev/null || true
    floor_total=$((floor_total + $(now_ms) - t0))
done
floor_ms=$((floor_total / runs)); [ "$floor_ms" -gt 0 ] || floor_ms=1

printf '%-4s %8s %13s %12s %17s %14s %10s\n' run "page ms" "first api ms" "app HWM MB" "web view HWM MB" "total HWM MB" "total PSS MB"
sum_page=0 sum_api=0 sum_app=0 sum_total=0 sum_pss=0
for i in $(seq "$runs"); do
    t0=$(now_ms)
    # shellcheck disable=SC2046
    coproc APP { exec setsid env -i $(run_env "run$i") DISPLAY="$display" DBUS_SESSION_BUS_ADDRESS="$bus" \
        SITEWARDEN_TRACE_REQUESTS=1 "$bin" 2>&1; }
    apid=$APP_PID
    page='' api='' state_done=''
    deadline=$(( $(now_ms) + 120000 ))
    while [ "$(now_ms)" -lt "$deadline" ]; do
        if ! IFS= read -r -t 5 line <&"${APP[0]}"; then
            if kill -0 "$apid" 2>/dev/null; then continue; fi
            break
        fi
        t=$(( $(now_ms) - t0 ))
        case $line in
            *" request GET / 200") page=${page:-$t} ;;
            *" request GET /api/"*) api=${api:-$t} ;;
        esac
        case $line in *" request GET /api/state 200") state_done=1; break ;; esac
    done
    [ -n "$state_done" ] || { echo "run $i: the page never asked for /api/state" >&2; exit 1; }
    # Let the page finish its fonts and first paint before reading the peaks.
    sleep 2
    app_kb=$(hwm_kb "$apid")
    total_kb=0 pss=0
    for p in $(tree "$apid"); do
        total_kb=$((total_kb + $(hwm_kb "$p")))
        pss=$((pss + $(pss_kb "$p")))
    done
    kill -TERM "$apid"
    wait "$apid" || { echo "run $i: exit status $?" >&2; exit 1; }
    apid=
    printf '%-4s %8d %13d %12.1f %17.1f %14.1f %12.1f\n' "$i" "$page" "$api" "$(echo "$app_kb/1024" | bc -l)" \
        "$(echo "($total_kb-$app_kb)/1024" | bc -l)" "$(echo "$total_kb/1024" | bc -l)" "$(echo "$pss/1024" | bc -l)"
    sum_page=$((sum_page + page)) sum_api=$((sum_api + api))
    sum_app=$((sum_app + app_kb)) sum_total=$((sum_total + total_kb)) sum_pss=$((sum_pss + pss))
done

echo
echo "floor (start-up without a display, exit): ${floor_ms} ms"
echo "mean over $runs runs: page $((sum_page / runs)) ms, first API answer $((sum_api / runs)) ms" \
     "($(echo "scale=1; $sum_api / $runs / $floor_ms" | bc) x floor)"
echo "mean peak memory: sitewarden $((sum_app / runs / 1024)) MB," \
     "with its web view processes $((sum_total / runs / 1024)) MB (PSS now: $((sum_pss / runs / 1024)) MB)"
