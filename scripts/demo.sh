#!/usr/bin/env bash
# The run command: builds Tolvane_64, starts the platform simulator on
# loopback serving //zelqor/mktdata, the authorization service //kvr/apiauth
# and tokens, and runs the program against it in the caller's folder with
# its default authentication (the user's logon): it asks for a token,
# authorizes, and writes schema.xsd there.
# Usage: scripts/demo.sh   (from any folder; root or sudo installs what the
# machine lacks, as scripts/test.sh does)
# QVLINK_LOGLEVEL is passed on as the caller set it, else ERROR.
# QV_DEMO_PRESET names the CMake preset that builds the program (default:
# `default`); CI's test command passes the optimised preset it has built
# already.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
caller=$PWD
fail() { echo "demo: $*" >&2; exit 1; }

bash "$repo/scripts/install-deps.sh"
preset=${QV_DEMO_PRESET:-default}
(cd "$repo" && cmake --preset "$preset" -Wno-dev && cmake --build "build/$preset" -j "$(nproc)" --target Tolvane_64) ||
  fail "building Tolvane_64 failed"
program=$repo/build/$preset/tools/tolvane/Tolvane_64

work=$(mktemp -d)
sim_pid=""
stop_simulator() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "$sim_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$sim_pid" 2>/dev/null || true
  fi
  if [ -n "$sim_pid" ]; then wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap stop_simulator EXIT
trap 'exit 130' INT TERM

python3 -B "$repo/testing/platformsim/platformsim.py" --port 0 --lifetime 300 \
  --definitions "$repo/testing/servicedefinitions" \
  --definitions "$repo/testing/servicedefinitions/authorization" \
  >"$work/port" 2>"$work/simulator.log" </dev/null &
sim_pid=$!
port=""
for _ in $(seq 200); do
  if [ -s "$work/port" ] && port=$(head -n 1 "$work/port") && [[ $port =~ ^[0-9]+$ ]]; then break; fi
  port=""
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  cat "$work/simulator.log" >&2
  if kill -0 "$sim_pid" 2>/dev/null; then
    fail "the platform simulator gave no port within 20 s"
  fi
  fail "the platform simulator exited without a port"
fi
echo "Platform simulator listening on 127.0.0.1:$port"

echo "Running: Tolvane_64 -ip 127.0.0.1 -p $port"
# The program's own time-outs end a stalled run; two minutes bound it anyway.
status=0
(cd "$caller" && QVLINK_LOGLEVEL=${QVLINK_LOGLEVEL:-ERROR} timeout -k 5 120 "$program" -ip 127.0.0.1 -p "$port") ||
  status=$?
[ "$status" -ne 124 ] || fail "Tolvane_64 did not finish within 120 s"
[ "$status" -eq 0 ] || fail "Tolvane_64 exited with status $status"
[ -f "$caller/schema.xsd" ] || fail "Tolvane_64 wrote no schema.xsd"
echo "Wrote schema.xsd ($(stat -c %s "$caller/schema.xsd") bytes)"
