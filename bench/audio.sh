#!/usr/bin/env bash
# Audio playback figures of the viewer in a SPICE session: CPU time of the viewer
# per second of guest audio (its CPU while a tone plays, less its CPU over as long
# idle stretches before and after it), and the end-to-end delay from the guest's first sample to its
# first loud sample at the local output (a private PulseAudio null sink, read back
# through its monitor). The guest is the project's SPICE test server.
#   bench/audio.sh [-n RUNS] [-s SECONDS]   (default 3 runs of 5 s)
# Needs pulseaudio, pulseaudio-utils, Xvfb and python3 (see scripts/setup).
set -u
source "$(dirname "$0")/common.sh"
runs=3 seconds=5
while (($#)); do
    case $1 in
    -n) runs=$2; shift 2 ;;
    -s) seconds=$2; shift 2 ;;
    *) bench_fail "unknown argument $1" ;;
    esac
done
bench_build quillmere-viewer qlmr-start-arg qlmr-test-spice-server
for tool in pulseaudio parec xvfb-run python3; do
    command -v $tool >/dev/null || bench_fail "$tool is missing (scripts/setup)"
done

WORK=$(mktemp -d "$BENCH_TMP/audio-XXXXXX")
PIDS=()
cleanup() {
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

# The sound device: a null sink, its monitor read back.
mkdir -m 700 "$WORK/pulse"
cat >"$WORK/pulse/default.pa" <<PA
load-module module-native-protocol-unix socket=$WORK/pulse/native auth-anonymous=1
load-module module-null-sink sink_name=qlmr_null
set-default-sink qlmr_null
set-default-source qlmr_null.monitor
PA
XDG_RUNTIME_DIR=$WORK/pulse PULSE_RUNTIME_PATH=$WORK/pulse PULSE_STATE_PATH=$WORK/pulse HOME=$WORK/pulse \
    timeout 900 pulseaudio -n -F "$WORK/pulse/default.pa" --daemonize=no --exit-idle-time=-1 \
    --disable-shm=yes --use-pid-file=no >"$WORK/pulse.log" 2>&1 &
PIDS+=($!)
export PULSE_SERVER=unix:$WORK/pulse/native
for _ in $(seq 1 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl info >/dev/null 2>&1 || bench_fail "pulseaudio did not start"

# The guest: commands on its input, JSON events on its output.
mkfifo "$WORK/server.in"
timeout 900 "$BUILD/testing/spice-server/qlmr-test-spice-server" --playback <"$WORK/server.in" >"$WORK/server.out" 2>"$WORK/server.err" &
PIDS+=($!)
exec 7>"$WORK/server.in"
wait_event() { # wait_event PATTERN SECONDS: the first new line of the server matching
    local deadline=$((SECONDS + $2))
    while ((SECONDS < deadline)); do
        grep -m1 -- "$1" "$WORK/server.out" && return 0
        sleep 0.05
    done
    return 1
}
wait_count() { # wait_count PATTERN N SECONDS: until N lines of the server match
    local deadline=$((SECONDS + $3))
    while ((SECONDS < deadline)); do
        (($(grep -c -- "$1" "$WORK/server.out") >= $2)) && return 0
        sleep 0.05
    done
    return 1
}
port=$(wait_event '"ready"' 10 | python3 -c 'import json,sys; print(json.load(sys.stdin)["port"])') ||
    bench_fail "the test server did not start"

export XDG_CONFIG_HOME=$WORK/config
START_ARG=$("$BUILD/tools/qlmr-start-arg" "spice://127.0.0.1:$port")
timeout 900 xvfb-run -a "$BUILD/bin/quillmere-viewer" "$START_ARG" >"$WORK/viewer.out" 2>&1 &
PIDS+=($!)
wait_event '"type":"playback","id":0,"state":"initialized"' 30 >/dev/null ||
    bench_fail "the viewer did not open the playback channel"
viewer=$(pgrep -n -f "$BUILD/bin/quillmere-viewer") || bench_fail "no viewer process"
sleep 3 # the session settles (first frames, agent) before anything is measured

cpu_ticks() { awk '{print $14 + $15}' "/proc/$viewer/stat"; }
hz=$(getconf CLK_TCK)
echo "run  cpu_ms_per_audio_s  idle_cpu_ms_per_s  delay_ms"
for run in $(seq 1 "$runs"); do
    idle0=$(cpu_ticks); sleep "$seconds"; idle1=$(cpu_ticks)
    : >"$WORK/capture.raw"
    parec --latency-msec=10 --raw --format=s16le --rate=48000 --channels=1 -d qlmr_null.monitor \
        >"$WORK/capture.raw" &
    capture=$!
    sleep 1
    capture_start=$(date +%s.%N)
    # bytes already captured at that moment, so the capture's clock can be aligned
    captured_before=$(stat -c %s "$WORK/capture.raw")
    tone0=$(cpu_ticks)
    tone_at=$(date +%s.%N)
    echo "tone 440 0.5 $((seconds * 1000))" >&7
    wait_count '"tone-done"' "$run" $((seconds + 30)) || bench_fail "no tone-done"
    sleep 1
    tone1=$(cpu_ticks)
    kill $capture; wait $capture 2>/dev/null
    idle2=$(cpu_ticks); sleep "$seconds"; idle3=$(cpu_ticks)
    python3 - "$WORK/capture.raw" "$captured_before" "$capture_start" "$tone_at" \
        "$((idle1 - idle0 + idle3 - idle2))" "$((2 * seconds))" "$tone0" "$tone1" "$hz" "$seconds" "$run" <<'PY'
import array, sys
path, before, cstart, tone_at, idle_ticks, idle_secs, t0, t1, hz, secs, run = sys.argv[1:]
s = array.array('h'); s.frombytes(open(path, 'rb').read())
before = int(before) // 2
first = next((i for i in range(before, len(s)) if abs(s[i]) > 0.05 * 32768), None)
# sample `before` was read at capture_start; later samples follow at 48 kHz
delay = (float(cstart) + (first - before) / 48000 - float(tone_at)) * 1000 if first is not None else float('nan')
hz, secs = int(hz), float(secs)
idle = int(idle_ticks) * 1000 / hz / float(idle_secs)
busy = (int(t1) - int(t0)) * 1000 / hz
print(f"{run:>3}  {(busy - idle * (secs + 1)) / secs:18.1f}  {idle:17.1f}  {delay:8.0f}")
PY
done
