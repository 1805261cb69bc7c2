#!/usr/bin/env bash
# The gateway path the other way round: a source behind websockify sends, a
# client reads through sockvane. sockvane's CPU per GiB, run by run.
#   bench/tunnel-back.sh [RUNS] [MiB per run] [wss]   (default 3, 1024, ws)
# wss puts TLS between sockvane and websockify (a self-signed certificate,
# ssl-verify=0). Needs websockify and socat (and openssl for wss).
set -u
source "$(dirname "$0")/common.sh"
runs=${1:-3} mib=${2:-1024} scheme=${3:-ws}
[[ $scheme == ws || $scheme == wss ]] || bench_fail "the third argument is ws or wss"
bytes=$((mib * 1024 * 1024))
command -v socat >/dev/null || bench_fail "socat is not installed"
command -v websockify >/dev/null || bench_fail "websockify is not installed"
bench_build sockvane
home=$BENCH_TMP/sockvane-back-home
mkdir -p "$home"
cert_args=() verify_line=
if [[ $scheme == wss ]]; then
    cert=$BENCH_TMP/sockvane-back-cert.pem
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$cert.key" -out "$cert.crt" -days 2 \
        -subj /CN=127.0.0.1 2>/dev/null && cat "$cert.crt" "$cert.key" >"$cert" \
        || bench_fail "cannot make a certificate"
    cert_args=(--cert "$cert") verify_line='ssl-verify=0\n'
fi

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# waits up to 20 s for a listener on 127.0.0.1:$1
wait_port() {
    for ((i = 0; i < 200; i++)); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}
# SIGINT goes on to sockvane's child and ends both; a tunnel that does not end
# in 5 s is killed with its child
stop_tunnel() {
    local child
    child=$(pgrep -P "$1")
    kill -INT "$1" 2>/dev/null
    for ((i = 0; i < 50; i++)); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$1" $child 2>/dev/null
    wait "$1" 2>/dev/null
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }

results=()
for ((r = 1; r <= runs; r++)); do
    source_port=$(free_port) ws_port=$(free_port)
    listen_port=$(free_port)
    while ((listen_port >= 49152)); do listen_port=$(free_port); done # 49152 up is searched
    socat -u -b65536 OPEN:/dev/zero "TCP-LISTEN:$source_port,bind=127.0.0.1,reuseaddr,fork" 2>/dev/null &
    source_pid=$!
    websockify "${cert_args[@]}" "127.0.0.1:$ws_port" "127.0.0.1:$source_port" >"$BENCH_TMP/websockify-back.log" 2>&1 &
    gateway_pid=$!
    ini=$BENCH_TMP/sockvane-back.ini
    printf "[bench]\nlisten=127.0.0.1:%s\nproxy=$scheme://127.0.0.1:%s/\n$verify_line" "$listen_port" "$ws_port" >"$ini"
    if wait_port "$ws_port"; then
        HOME=$home "$BUILD/src/tunnel/sockvane" -c "$ini" sleep 100000 >/dev/null 2>&1 &
        tunnel_pid=$!
        if wait_port "$listen_port"; then
            before=$(cpu_ticks "$tunnel_pid")
            start=$(date +%s.%N)
            got=$(timeout 120 socat -u -b65536 "TCP:127.0.0.1:$listen_port" - 2>/dev/null | head -c "$bytes" | wc -c)
            end=$(date +%s.%N)
            after=$(cpu_ticks "$tunnel_pid")
            line=$(python3 -c "import os; t=os.sysconf('SC_CLK_TCK'); g=$bytes/2**30; print('run $r: %.1f MB/s, sockvane %.2f CPU s/GiB%s' % ($got/1e6/($end-$start), ($after-$before)/t/g, '' if $got == $bytes else ', SHORT: $got bytes'))")
            echo "$line"
            results+=("$line")
        fi
        stop_tunnel "$tunnel_pid"
    fi
    kill "$gateway_pid" "$source_pid" 2>/dev/null
    wait "$gateway_pid" "$source_pid" 2>/dev/null
done
((${#results[@]} == runs)) || bench_fail "not every run completed"
