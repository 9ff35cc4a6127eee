#!/usr/bin/env bash
# The plugin module as users run it, from gst-launch-1.0 with GST_PLUGIN_PATH at the build:
#   draw     a demo scene through decodebin ! videoconvert ! quarrowanalyze ! quarrowoverlay
#            ! videoconvert ! jpegenc ! multifilesink gives the JPEG that jpegenc makes of
#            `quarrow analyze --draw`'s annotated copy of the same file
#   jsonl    quarrowsink writes the tool's lines (but the analysis time) for a short sequence
#   badengine an engine directory without engines: the pipeline does not start and says why
# Arguments: QUARROW_TOOL DEMO_DIR SCENARIO (GST_PLUGIN_PATH set by the caller).
set -u
tool=$1
demo=$2
scenario=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# A demo scene as PNG, which both decode to the same pixels.
gst-launch-1.0 -q filesrc location="$demo/scene_01.jpg" ! jpegdec ! videoconvert ! pngenc \
    ! filesink location="$work/scene.png" || fail "cannot make the PNG scene"

case $scenario in
draw)
    "$tool" analyze --engine-dir "$demo" --no-progress --draw "$work/drawn" "$work/scene.png" \
        >"$work/tool.jsonl" || fail "quarrow analyze --draw failed"
    [ -f "$work/drawn/scene.png" ] || fail "no annotated copy from the tool"
    mkdir -p "$work/gst" "$work/ref"
    gst-launch-1.0 -q filesrc location="$work/scene.png" ! decodebin ! videoconvert \
        ! quarrowanalyze engine-dir="$demo" ! quarrowoverlay ! videoconvert ! jpegenc \
        ! multifilesink location="$work/gst/%05d.jpg" || fail "the overlay pipeline failed"
    gst-launch-1.0 -q filesrc location="$work/drawn/scene.png" ! decodebin ! videoconvert \
        ! jpegenc ! multifilesink location="$work/ref/%05d.jpg" || fail "cannot encode the tool's copy"
    [ -s "$work/gst/00000.jpg" ] || fail "the pipeline wrote no frame"
    cmp "$work/gst/00000.jpg" "$work/ref/00000.jpg" || fail "annotated frames differ"
    # The drawing is there: the annotated frame is not the plain one encoded alike.
    gst-launch-1.0 -q filesrc location="$work/scene.png" ! decodebin ! videoconvert ! jpegenc \
        ! multifilesink location="$work/plain-%05d.jpg" || fail "cannot encode the plain scene"
    ! cmp -s "$work/gst/00000.jpg" "$work/plain-00000.jpg" || fail "nothing was drawn"
    ;;
jsonl)
    for i in 0 1 2; do cp "$work/scene.png" "$work/frame_$i.png"; done
    "$tool" analyze --engine-dir "$demo" --no-progress "$work/frame_0.png" >"$work/tool.jsonl" \
        || fail "quarrow analyze failed"
    gst-launch-1.0 -q multifilesrc location="$work/frame_%d.png" stop-index=2 \
        caps=image/png,framerate=1/1 ! pngdec ! videoconvert \
        ! quarrowanalyze engine-dir="$demo" source="$work/frame_0.png" \
        ! quarrowsink location="$work/gst.jsonl" || fail "the sink pipeline failed"
    [ "$(wc -l <"$work/gst.jsonl")" -eq 3 ] || fail "expected 3 lines: $(cat "$work/gst.jsonl")"
    # Frame 0 is the tool's line but for the analysis time and the frame's time (0 s).
    strip() { sed -E 's/,"timeMs":[0-9.e+-]+//; s/,"time":[0-9.e+-]+//' "$1"; }
    diff <(strip "$work/tool.jsonl") <(strip "$work/gst.jsonl" | head -n 1) \
        || fail "quarrowsink's first line is not the tool's"
    ;;
badengine)
    out=$(gst-launch-1.0 videotestsrc num-buffers=1 ! quarrowanalyze engine-dir="$work/none" \
        ! fakesink 2>&1)
    rc=$?
    echo "$out"
    [ "$rc" -ne 0 ] || fail "the pipeline started without engines"
    echo "$out" | grep -q "quarrowanalyze: no engine file '$work/none/vehicle.engine' (vehicle-engine)" \
        || fail "no clear error"
    ;;
*)
    fail "unknown scenario $scenario"
    ;;
esac
echo PASS
