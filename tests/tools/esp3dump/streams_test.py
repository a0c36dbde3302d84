#!/usr/bin/env python3
"""The public captured ESP3 streams through esp3dump: its text output against the
golden files in streams/ (packet counts and sender IDs), its --json output parsed
back and checked against the text and against what the streams' sources state.

  streams_test.py --build DIR --source DIR [--update]
--update rewrites the golden files from this run: review their diff before committing.
"""
import argparse
import difflib
import json
import os
import re
import subprocess
import sys
import tempfile

# One row per public stream, in the order of streams.txt: the start of its
# legend there, and the packets with valid CRCs that its source states.
CASES = [
    ("Captured stream with stray bytes", 21),
    ("Captured stream without junk", 100),
    ("Fragments", 1),
    ("A sync byte inside the header", 1),
    ("A header whose CRC byte is 0x55", 1),
]

KINDS = {"data", "teach-in", "other", "damaged", "header-error", "response", "radio-sub-tel", "event",
         "common-command", "smart-ack-command", "remote-man-command", "radio-message", "radio-802-15-4",
         "command-2-4", "unknown"}


def streams(source):
    path = os.path.join(source, "..", "shared", "testdata", "esp3", "streams.txt")
    if not os.path.exists(path):
        path = "/work/shared/testdata/esp3/streams.txt"
    out, legend = [], None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("# ") and legend is None and "Each entry" not in line:
                legend = line[2:]
            elif line and not line.startswith("#"):
                out.append((legend, line))
                legend = None
    return out


def run(args, stdin=None):
    p = subprocess.run(args, stdin=stdin, capture_output=True, timeout=60)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def without_time(text):
    return [line.split(" ", 1)[1] for line in text.splitlines() if re.match(r"^(@\d+|\d\d:\d\d:\d\d\.\d{3}) ", line)]


def check_json(text, golden, stated):
    """Problems found in the --json output; an empty list when there are none."""
    problems = []
    objs = [json.loads(line) for line in text.splitlines()]
    if not objs or objs[-1].get("record") != "end":
        return ["the last object is not the end record"]
    end, packets = objs[-1], objs[:-1]
    for o in packets:
        if o.get("record") != "packet" or not isinstance(o.get("type"), int) or o.get("kind") not in KINDS \
                or o.get("crc") not in ("ok", "header", "data"):
            problems.append("malformed packet object %r" % o)
        if "id" in o and not re.fullmatch(r"[0-9A-F]{8}", o["id"]):
            problems.append("id not 8 hex digits: %r" % o)
        if "dbm" in o and not (isinstance(o["dbm"], int) and o["dbm"] < 0):
            problems.append("dbm not a negative number: %r" % o)
    counts = {
        "packets": sum(1 for o in packets if o["crc"] != "header"),
        "crc_ok": sum(1 for o in packets if o["crc"] == "ok"),
        "crc_data": sum(1 for o in packets if o["crc"] == "data"),
        "crc_header": sum(1 for o in packets if o["crc"] == "header"),
        "shown": len(packets),
    }
    for key, value in counts.items():
        if end.get(key) != value:
            problems.append("end %s is %r, the objects give %d" % (key, end.get(key), value))
    # A packet with a bad data CRC uses up its sync byte only: the bytes behind
    # it are looked at again for the next packet.
    if end["bytes"] != end["skipped"] + end["held"] + end["crc_header"] + \
            sum(7 + o["length"] + o["optional"] if o["crc"] == "ok" else 1
                for o in packets if o["crc"] != "header"):
        problems.append("the bytes of the end record do not add up: %r" % end)
    if sum(o.get("skipped", 0) for o in packets) > end["skipped"]:
        problems.append("the objects skip more bytes than the end record's %d" % end["skipped"])
    if end["crc_ok"] != stated:
        problems.append("%d packets with valid CRCs, the source states %d" % (end["crc_ok"], stated))
    json_ids = [o["id"] for o in packets if "id" in o]
    text_ids = re.findall(r" ERP[12] ([0-9A-F]{8}) ", golden)
    if json_ids != text_ids:
        problems.append("sender IDs differ from the text: %r / %r" % (json_ids, text_ids))
    m = re.search(r"^end: (\d+) packets? \((\d+) crc ok", golden, re.M)
    if not m or (int(m.group(1)), int(m.group(2))) != (end["packets"], end["crc_ok"]):
        problems.append("the text's end line does not give the JSON counts")
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--update", action="store_true")
    a = ap.parse_args()
    dump = os.path.join(a.build, "bin", "esp3dump")
    golden_dir = os.path.join(a.source, "tests", "tools", "esp3dump", "streams")
    found = streams(a.source)
    passed = failed = 0
    if len(found) != len(CASES):
        print("streams.txt holds %d streams, the table %d" % (len(found), len(CASES)))
        return 1
    with tempfile.TemporaryDirectory(prefix="esp3dump.") as tmp:
        for n, ((start, stated), (legend, hexline)) in enumerate(zip(CASES, found), 1):
            problems = []
            if not legend.startswith(start):
                problems.append("stream %d is %r, the table names %r" % (n, legend, start))
            binary = os.path.join(tmp, "stream%d.bin" % n)
            hextext = os.path.join(tmp, "stream%d.hex" % n)
            with open(binary, "wb") as f:
                f.write(bytes.fromhex(hexline))
            with open(hextext, "w") as f:
                f.write("# " + legend + "\n" + hexline + "\n")
            code, text, err = run([dump, binary])
            if code != 0 or err:
                problems.append("exit %d, standard error %r" % (code, err))
            golden_path = os.path.join(golden_dir, "stream%d.expected" % n)
            if a.update:
                os.makedirs(golden_dir, exist_ok=True)
                with open(golden_path, "w") as f:
                    f.write(text)
                print("wrote", golden_path)
            with open(golden_path) as f:
                golden = f.read()
            if text != golden:
                problems.append("text differs from %s:\n%s" % (golden_path, "".join(difflib.unified_diff(
                    golden.splitlines(True), text.splitlines(True), golden_path, "this run"))))
            code, js, err = run([dump, "--json", binary])
            problems += ["json: " + p for p in check_json(js, golden, stated)] if code == 0 else ["json exit %d" % code]
            # The same bytes as hex text, and through standard input (a pipe
            # gives reception times instead of offsets), give the same packets.
            if run([dump, hextext])[1] != golden:
                problems.append("the hex text gives other output")
            with open(binary, "rb") as f:
                piped = subprocess.run("cat | " + dump + " -", shell=True, stdin=f, capture_output=True,
                                       timeout=60).stdout.decode()
            if without_time(piped) != without_time(golden):
                problems.append("standard input gives other packets:\n" + piped)
            if problems:
                failed += 1
                print("FAIL stream %d (%s)" % (n, legend))
                for p in problems:
                    print("  " + p)
            else:
                passed += 1
                print("ok   stream %d (%s)" % (n, legend))
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
