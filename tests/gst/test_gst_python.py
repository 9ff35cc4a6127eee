"""The plugin from Python with PyGObject, as the README shows: the records from the bus,
the meta from a pad probe, and every property of the elements documented.

Arguments: QUARROW_TOOL DEMO_DIR (GST_PLUGIN_PATH set by the caller). Debian's
/usr/bin/python3 with python3-gi."""

import json
import os
import subprocess
import sys
import tempfile

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402


def records_of(pipeline_text, probe_element=None):
    """The JSON records posted on the bus, and those of each buffer's meta."""
    pipeline = Gst.parse_launch(pipeline_text)
    metas = []
    if probe_element:
        def probe(pad, info):
            meta = info.get_buffer().get_custom_meta("QuarrowAnalysisMeta")
            metas.append(json.loads(meta.get_structure().get_string("json")))
            return Gst.PadProbeReturn.OK
        pad = pipeline.get_by_name(probe_element).get_static_pad("src")
        pad.add_probe(Gst.PadProbeType.BUFFER, probe)
    bus = pipeline.get_bus()
    pipeline.set_state(Gst.State.PLAYING)
    records = []
    while True:
        msg = bus.timed_pop_filtered(
            120 * Gst.SECOND,
            Gst.MessageType.ELEMENT | Gst.MessageType.EOS | Gst.MessageType.ERROR)
        assert msg is not None, "timed out"
        if msg.type == Gst.MessageType.ERROR:
            raise AssertionError(msg.parse_error()[0].message)
        if msg.type == Gst.MessageType.EOS:
            break
        s = msg.get_structure()
        if s.get_name() in ("quarrow-analysis", "quarrow-track"):
            records.append(json.loads(s.get_string("json")))
    pipeline.set_state(Gst.State.NULL)
    return records, metas


def without_times(r):
    return {k: v for k, v in r.items() if k not in ("timeMs", "time")}


def main():
    tool, demo = sys.argv[1], sys.argv[2]
    Gst.init(None)
    with tempfile.TemporaryDirectory() as work:
        png = os.path.join(work, "scene.png")
        subprocess.run(["gst-launch-1.0", "-q", "filesrc", f"location={demo}/scene_05.jpg", "!",
                        "jpegdec", "!", "videoconvert", "!", "pngenc", "!", "filesink",
                        f"location={png}"], check=True)
        out = subprocess.run([tool, "analyze", "--engine-dir", demo, "--no-progress", png],
                             check=True, capture_output=True, text=True).stdout
        tool_record = json.loads(out.splitlines()[0])
        records, metas = records_of(
            f"filesrc location={png} ! decodebin ! videoconvert ! "
            f"quarrowanalyze name=analyze engine-dir={demo} ! fakesink", "analyze")
        assert len(records) == 1 and len(metas) == 1, (records, metas)
        assert records[0] == metas[0]
        assert without_times(records[0]) == without_times(tool_record), \
            (records[0], tool_record)
        assert records[0]["vehicles"], "no vehicle found"

    # Every property says what it does, in the terms of gst-inspect-1.0.
    for name in ("quarrowanalyze", "quarrowoverlay", "quarrowsink"):
        element = Gst.ElementFactory.make(name, None)
        assert element is not None, f"{name} not found: is GST_PLUGIN_PATH set?"
        for spec in element.list_properties():
            if spec.owner_type.name.startswith("GstQuarrow"):
                assert len(spec.blurb) > len(spec.name), f"{name}.{spec.name}: {spec.blurb!r}"
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
