#!/usr/bin/env bash
# Resident memory of `quarrow TASK --stream` over many frames of a loopback HTTP Motion JPEG
# stream served by ffmpeg as fast as it can (so frames are also dropped): prints the RSS
# after the first and the last thousand frames, and the peak.
# Usage: scripts/measure-stream-memory.sh [FRAMES] [TASK] (default 10000 track), run from
# the repository with the tool built in build/.
set -euo pipefail
frames=${1:-10000}
task=${2:-track}
quarrow=${QUARROW:-build/bin/quarrow}
engines=${ENGINES:-build/share/quarrow/samples/engines}
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
out=$(mktemp -d)
trap 'kill $server 2>/dev/null || true; rm -rf "$out"' EXIT
ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i testsrc=size=640x360:rate=25 \
    -t 3600 -c:v mjpeg -q:v 5 -f mpjpeg -listen 1 "http://127.0.0.1:$port/" &
server=$!
sleep 0.5
"$quarrow" "$task" --engine-dir "$engines" --no-progress --stream "http://127.0.0.1:$port/" \
    --max-frames "$frames" > "$out/records.jsonl" 2> "$out/messages.txt" &
tool=$!
echo "frames_written rss_kib"
while kill -0 $tool 2>/dev/null; do
    rss=$(awk '/^VmRSS/ {print $2}' /proc/$tool/status 2>/dev/null || true)
    hwm=$(awk '/^VmHWM/ {print $2}' /proc/$tool/status 2>/dev/null || true)
    lines=$(grep -c '"frame"' "$out/records.jsonl" || true)
    [ -n "$rss" ] && echo "$lines $rss (peak $hwm)"
    sleep 2
done
wait $tool
echo "exit status $?; $(grep -c '"frame"' "$out/records.jsonl") frame records"
cat "$out/messages.txt"
