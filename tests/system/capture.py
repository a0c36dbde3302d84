#!/usr/bin/env python3
"""Regression by capture: plays a scenario through the whole system and compares
what it produced with the expected results kept beside it.

A case is a pair of files in tests/system/cases/:
  NAME.scenario  a dongle simulator script (the byte stream the dongle sends, with
                 its timing); lines "#! write PATH TEXT" (TEXT with \\n escapes)
                 change a file under the root before the start, "#! args ..." adds
                 daemon options; a "print @write PATH TEXT" line in the script
                 changes a file at that moment of the run; the script ends with
                 "print END".
  NAME.capture   instead of a scenario: a capture recorded by esp3dump --record
                 ("+MS HEX" lines), which the simulator replays once the daemon's
                 version query is answered; the run ends when the replay has been
                 read. The "#! ..." lines above apply; "#! registers-as OTHER"
                 requires the register writes of OTHER.expected.
  NAME.expected  the ordered register writes, the state log records without their
                 times, the operation graph lines without their times, the files
                 written, and the daemon's system log lines, in sections headed
                 "== ...".

The daemon runs under syslogsim, as on the controller with a system log daemon:
its log lines are received at /dev/log of a private /dev (which has no console)
and recorded with their priority and identity.

  capture.py --build DIR --source DIR --case FILE [--update]
--update rewrites NAME.expected from this run: review its diff before committing.

Nothing is compared that depends on how long a step took: before the daemon is
stopped, the run waits for its results to show what is expected (at most a
minute), and an operation graph file, whose records sample the slots once a
second, is compared by its titles and each slot's order of states (see
graph_agrees).
"""
import argparse
import difflib
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

def unescape(text):
    return text.replace("\\n", "\n")

def prepare_root(root, source, directives):
    os.makedirs(os.path.join(root, "tmp/addin"), exist_ok=True)
    shutil.copytree(os.path.join(source, "config/addin/file"), os.path.join(root, "tmp/addin/file"))
    for script in glob.glob(os.path.join(source, "scripts/*.sh")):
        shutil.copy(script, os.path.join(root, "tmp/addin"))
    for d in ("mnt/mmc/csv/StateLog", "tmp/sigsd", "dev"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    for path, text in directives["write"]:
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(unescape(text))

def read_directives(case):
    d = {"write": [], "args": [], "settle": 2.5, "registers-as": None}
    with open(case) as f:
        for line in f:
            if not line.startswith("#!"):
                continue
            words = line[2:].strip().split(" ", 2)
            if words[0] == "write" and len(words) == 3:
                d["write"].append((words[1], words[2]))
            elif words[0] == "args":
                d["args"] += line[2:].split()[1:]
            elif words[0] == "settle":
                d["settle"] = float(words[1])
            elif words[0] == "registers-as":
                d["registers-as"] = words[1]
    return d

def wait_for(pred, seconds):
    end = time.time() + seconds
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.05)
    return pred()

def run_case(build, source, case, root, want=None):
    directives = read_directives(case)
    prepare_root(root, source, directives)
    env = dict(os.environ, TIDEWARDEN_ROOT=root)
    bindir = os.path.join(build, "bin")
    procs = []
    journal = os.path.join(root, "journal.txt")
    try:
        procs.append(subprocess.Popen([os.path.join(bindir, "regbank"), "serve", "--journal", journal],
                                      env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        link = os.path.join(root, "dev/ttyUSB0")
        replay = case.endswith(".capture")
        played = ["--replay", case, "--exit-after-script"] if replay else ["--script", case]
        sim = subprocess.Popen([os.path.join(bindir, "donglesim"), "--answer", "good", "--link", link] + played,
                               env=env, stdout=subprocess.PIPE, text=True)
        procs.append(sim)
        if not wait_for(lambda: os.path.exists(link) and
                        os.path.exists(os.path.join(root, "tmp/regbank.sock")), 10):
            raise RuntimeError("simulator or regbank did not come up")
        with open(os.path.join(root, "daemon.out"), "w") as out:
            daemon = subprocess.Popen([os.path.join(bindir, "syslogsim"), "--record", os.path.join(root, "syslog.txt"),
                                       "--", os.path.join(bindir, "Tidewarden"), "-i", link] + directives["args"],
                                      env=env, stdout=out, stderr=subprocess.STDOUT)
        procs.append(daemon)
        ended = threading.Event()

        def follow():
            for line in sim.stdout:
                line = line.rstrip("\n")
                if line.startswith("@write "):
                    _, path, text = line.split(" ", 2)
                    with open(os.path.join(root, path), "w") as f:
                        f.write(unescape(text))
                elif line == "END":
                    ended.set()
            if replay:
                ended.set()  # the simulator has let the daemon read the whole replay and left
        threading.Thread(target=follow, daemon=True).start()
        if not ended.wait(600):
            raise RuntimeError("the scenario did not reach its END line")
        time.sleep(directives["settle"])
        # The last telegrams' results land when the daemon gets to them, and
        # the operation graph takes them at its next pass: wait for the run to
        # show what is expected (or for a minute) before the daemon stops.
        if want is not None:
            wait_for(lambda: matches(want, collect(root), before_stop=True), 60)
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
    return collect(root)

def strip_bom(text):
    return text[1:] if text.startswith("\ufeff") else text

def read_text(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()

# The communication monitor thread logs its start at a moment of its own
# choosing among the main thread's start-up lines; it is listed first.
MONITOR_LINE = "user.info Tidewarden: start communication monitoring thread"

def system_log_lines(root):
    path = os.path.join(root, "syslog.txt")
    if not os.path.exists(path):
        return ["(no system log)"]
    lines = []
    for line in read_text(path).splitlines():
        # "HH:MM:SS.mmm user.info Tidewarden[PID]: text" without time and PID
        _, rest = line.split(" ", 1)
        priority, rest = rest.split(" ", 1)
        ident, text = rest.split(": ", 1) if ": " in rest else (rest, "")
        lines.append("%s %s: %s" % (priority, ident.split("[", 1)[0], text))
    moved = [l for l in lines if l == MONITOR_LINE]
    return moved + [l for l in lines if l != MONITOR_LINE]

def collect(root):
    out = ["== registers"]
    if os.path.exists(os.path.join(root, "journal.txt")):
        out += read_text(os.path.join(root, "journal.txt")).splitlines()
    out.append("== statelog (SD log, then records not yet written back; time column removed)")
    for path in (os.path.join(root, "mnt/mmc/csv/StateLog.csv"), os.path.join(root, "tmp/StateLog.csv")):
        if os.path.exists(path):
            for line in strip_bom(read_text(path)).splitlines():
                out.append(line.split(",", 1)[1] if line.startswith('"2') else line)
    for path in sorted(glob.glob(os.path.join(root, "mnt/mmc/csv/OpeGraph*.csv"))):
        text = read_text(path)
        out.append("== opegraph %s%s (time column removed)" % (os.path.basename(path),
                                                            " with BOM" if text.startswith("\ufeff") else ""))
        for line in strip_bom(text).splitlines():
            out.append(line if line.startswith("#") else "," + line.split(",", 1)[1] if "," in line else "")
    for rel in ("tmp/addin/file/RecvInfo.txt", "tmp/addin/file/OriginatorID.txt"):
        out.append("== file " + rel)
        path = os.path.join(root, rel)
        out += read_text(path).splitlines() if os.path.exists(path) else ["(missing)"]
    for path in sorted(glob.glob(os.path.join(root, "tmp/sigsd/meas*.tmp"))):
        out.append("== file tmp/sigsd/" + os.path.basename(path))
        out += read_text(path).splitlines()
    out.append("== system log (time and process ID removed; the monitor thread's start line first)")
    out += system_log_lines(root)
    return "\n".join(out) + "\n"

def sections(text):
    """The sections of a result text: (heading, lines) in order."""
    out = []
    for line in text.splitlines():
        if line.startswith("== "):
            out.append((line, []))
        elif out:
            out[-1][1].append(line)
    return out

def slot_width(heading):
    """Fields per slot in an operation graph file: one condition in the main
    file, five lamps in a group file."""
    return 1 if "opegraph OpeGraph.csv" in heading else 5

def slot_histories(lines, width):
    """Title lines, and per slot the values its records showed, each run of
    equal values once."""
    titles, histories = [], {}
    for line in lines:
        if line.startswith("#"):
            titles.append(line)
            continue
        fields = line.split(",")[1:]
        for slot in range(0, len(fields), width):
            value = tuple(fields[slot:slot + width])
            h = histories.setdefault(slot // width, [])
            if not h or h[-1] != value:
                h.append(value)
    return titles, histories

def is_subsequence(part, whole):
    it = iter(whole)
    return all(any(x == y for y in it) for x in part)

def graph_agrees(want_lines, got_lines, width):
    """An operation graph record shows every slot as the manager's pass found
    it, and a pass comes once a second, wherever the telegrams are: which
    states fall between two passes depends on timing. What does not: the
    titles, and for each slot the order of its states, each a state that the
    expected run recorded (never a slot half-way through an analysis), and
    its last state."""
    want_titles, want_hist = slot_histories(want_lines, width)
    got_titles, got_hist = slot_histories(got_lines, width)
    if want_titles != got_titles or set(want_hist) != set(got_hist):
        return False
    return all(got_hist[s][-1] == want_hist[s][-1] and is_subsequence(got_hist[s], want_hist[s]) for s in want_hist)

def settled_view(want, got, before_stop=False):
    """got with each operation graph section that agrees with want shown as
    want has it, so that a difference shows only where it is real; before the
    stop, without the system log (its last line comes with the stop)."""
    want_sections = dict(sections(want))
    out = []
    for heading, lines in sections(got):
        if before_stop and heading.startswith("== system log"):
            continue
        if heading.startswith("== opegraph") and heading in want_sections and \
                graph_agrees(want_sections[heading], lines, slot_width(heading)):
            lines = want_sections[heading]
        out.append(heading)
        out += lines
    return "\n".join(out) + "\n"

def matches(want, got, before_stop=False):
    """Before the stop, the system log is left out, and the state log's title
    line, which the write-back puts on the SD card (at the latest at the stop)."""
    def pre_stop(text):
        return "".join(l + "\n" for l in text.splitlines() if not l.startswith('"Time stump"'))
    if before_stop:
        want = "".join(l + "\n" for h, ls in sections(want) if not h.startswith("== system log") for l in [h] + ls)
        return pre_stop(settled_view(want, got, before_stop)) == pre_stop(want)
    return settled_view(want, got) == want

def registers(expected):
    """The register writes of an expected text."""
    lines = expected.splitlines()
    start = lines.index("== registers") + 1
    end = next((i for i in range(start, len(lines)) if lines[i].startswith("== ")), len(lines))
    return lines[start:end]

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--case", required=True)
    ap.add_argument("--update", action="store_true")
    ap.add_argument("--keep", action="store_true", help="keep the temporary root")
    a = ap.parse_args()
    expected_path = os.path.splitext(a.case)[0] + ".expected"
    other = read_directives(a.case)["registers-as"]
    want = None if a.update or not os.path.exists(expected_path) else read_text(expected_path)
    root = tempfile.mkdtemp(prefix="twcapture.")
    try:
        got = run_case(a.build, a.source, a.case, root, want)
    finally:
        if a.keep:
            print("root kept in", root)
        else:
            shutil.rmtree(root, ignore_errors=True)
    if other:
        other_path = os.path.join(os.path.dirname(a.case), other + ".expected")
        want_registers = registers(read_text(other_path))
        if registers(got) != want_registers:
            sys.stdout.writelines(difflib.unified_diff([l + "\n" for l in want_registers],
                                                       [l + "\n" for l in registers(got)],
                                                       other_path + " (registers)", "this run (registers)"))
            print("0 passed, 1 failed")
            return 1
    if a.update or not os.path.exists(expected_path):
        with open(expected_path, "w") as f:
            f.write(got)
        print("wrote", expected_path)
        return 0 if a.update else 1
    got = settled_view(want, got)
    if got == want:
        print("1 passed, 0 failed")
        return 0
    sys.stdout.writelines(difflib.unified_diff(want.splitlines(True), got.splitlines(True),
                                               expected_path, "this run"))
    print("0 passed, 1 failed")
    return 1

if __name__ == "__main__":
    sys.exit(main())
