#!/usr/bin/env python3
"""Live view of the 16 transmitter slots from the register table, and a stand-in
for the controller's mail sending: a composed alert mail (state 1) is saved to a
file and acknowledged with state 2, as the real mail sending does. With --mqtt,
also what arrived at the plant's broker: the lines of a subscriber to
tidewarden/# (mosquitto_sub -F '%r %t %p'), the machines as a dashboard sees them.

  view.py --root DIR [--mails DIR] [--mqtt FILE] [--interval S] [--once] [--seconds N]
"""
import argparse
import json
import os
import socket
import sys
import time

LAMP_NAMES = ("red", "yellow", "green", "blue", "white")
LAMP_MARK = {0: "  off ", 1: "  ON  ", 2: " slow ", 3: " FAST ", 99: "  --  "}
MAIL_STATE = {0: "idle", 1: "composed", 2: "sent", 5: "delayed", 99: "?"}

def num_reg(slot, col):
    if col <= 9:
        return 300 + 10 * slot + col
    return 460 + 2 * slot + (col - 17)

def str_reg(slot, col):
    return 300 + 7 * slot + (col - 10)

class Table:
    def __init__(self, sock_path):
        self.sock_path = sock_path

    def request(self, text):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(3)
        try:
            s.connect(self.sock_path)
            s.sendall(text.encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            return data.decode(errors="replace")
        except OSError:
            return None
        finally:
            s.close()

    def number(self, reg):
        a = self.request("-r -t %d" % reg)
        if not a or len(a) < 2:
            return None
        digits = a[1:-1].strip()
        try:
            return int(digits)
        except ValueError:
            return None

    def text(self, reg):
        a = self.request("-r -s %d" % reg)
        if a is None or len(a) < 2:
            return None
        return a[1:-1]

    def write_number(self, reg, value):
        self.request("-w %d -t %d" % (value, reg))

def colour_block(colour, tty):
    if not tty or not colour or not colour.startswith("#") or len(colour) != 7:
        return colour or ""
    try:
        r, g, b = (int(colour[i:i + 2], 16) for i in (1, 3, 5))
    except ValueError:
        return colour
    return "\x1b[48;2;%d;%d;%dm    \x1b[0m %s" % (r, g, b, colour)

def snapshot(table):
    rows = []
    for slot in range(16):
        monitored = table.number(num_reg(slot, 0))
        facility = table.text(str_reg(slot, 10)) or ""
        if monitored != 1 and not facility:
            continue
        row = {
            "slot": slot, "monitored": monitored, "facility": facility,
            "cond": table.number(num_reg(slot, 2)),
            "lamps": [table.number(num_reg(slot, 3 + i)) for i in range(5)],
            "signal": table.number(num_reg(slot, 8)),
            "battery": table.number(num_reg(slot, 9)),
            "name": table.text(str_reg(slot, 15)) or "",
            "colour": table.text(str_reg(slot, 16)) or "",
            "mail1": table.number(num_reg(slot, 17)),
            "mail2": table.number(num_reg(slot, 18)),
        }
        rows.append(row)
    return rows

def deliver_mails(table, rows, mail_dir):
    """Acts as the mail sending: takes composed mails over (state 1 -> 2)."""
    sent = []
    for row in rows:
        slot = row["slot"]
        for col_state, col_title, col_body, kind in ((17, 11, 12, "condition"), (18, 13, 14, "battery")):
            if row["mail1" if col_state == 17 else "mail2"] == 1:
                title = table.text(str_reg(slot, col_title)) or ""
                body = table.text(str_reg(slot, col_body)) or ""
                name = "%s-slot%02d-%s.txt" % (time.strftime("%H%M%S"), slot + 1, kind)
                with open(os.path.join(mail_dir, name), "w") as f:
                    f.write("Subject: %s\n\n%s" % (title.rstrip("\n"), body))
                table.write_number(num_reg(slot, col_state), 2)
                sent.append("%s mail for %s: %s" % (kind, row["facility"], title.strip()))
    return sent

def changes(before, rows):
    """Lines that tell what changed since the previous snapshot."""
    old = {r["slot"]: r for r in before}
    out = []
    for r in rows:
        o = old.get(r["slot"])
        who = r["facility"] or "slot %d" % (r["slot"] + 1)
        if o is None:
            if r["monitored"] == 1:
                out.append("%s: monitored" % who)
            continue
        if r["monitored"] != o["monitored"]:
            out.append("%s: %s" % (who, "monitored" if r["monitored"] == 1 else "no longer monitored"))
        if (r["cond"], r["name"]) != (o["cond"], o["name"]) and r["cond"] not in (None, 99):
            out.append("%s: condition %s %s (%s)" % (who, r["cond"], r["name"], r["colour"]))
        if r["signal"] == 0 and o["signal"] not in (0, None):
            out.append("%s: transmitter silent, results withdrawn" % who)
        if r["battery"] != o["battery"] and r["battery"] not in (None, 99, 3):
            out.append("%s: battery level %s" % (who, r["battery"]))
        if r["mail1"] == 5 and o["mail1"] != 5:
            out.append("%s: condition mail delayed" % who)
    return out

def learned(root):
    try:
        with open(os.path.join(root, "tmp/addin/file/OriginatorID.txt")) as f:
            return len(f.read().split())
    except OSError:
        return 0

class Arrivals:
    """What a subscriber to tidewarden/# has received so far, read on as the file grows."""

    def __init__(self, path):
        self.path, self.offset, self.rest = path, 0, b""
        self.states, self.status, self.events, self.stateMessages, self.last = {}, {}, 0, 0, None

    def read(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except OSError:
            return
        self.offset += len(data)
        lines = (self.rest + data).split(b"\n")
        self.rest = lines.pop()
        for line in lines:
            self.take(line.decode("utf-8", errors="replace"))

    def take(self, line):
        parts = line.split(" ", 2)
        if len(parts) != 3:
            return
        topic, payload = parts[1], parts[2]
        try:
            body = json.loads(payload)
        except ValueError:
            return
        levels = topic.split("/")
        if len(levels) == 3 and levels[2] == "status" and isinstance(body, dict):
            self.status[levels[1]] = body
        elif len(levels) == 4 and levels[3] == "state" and isinstance(body, dict):
            self.states[(levels[1], levels[2])] = body
            self.stateMessages += 1
        elif len(levels) == 4 and levels[3] == "event" and isinstance(body, dict):
            self.events += 1
            self.last = body
            self.states[(levels[1], levels[2])] = body

    def render(self, where):
        def online(status):
            return "online" if status.get("online") else "OFFLINE (last will)"
        if len(self.status) == 1:
            controllers = ", controller " + online(next(iter(self.status.values())))
        else:
            controllers = "".join(", controller %s %s" % (name, online(st)) for name, st in sorted(self.status.items()))
        out = ["", "MQTT broker %s: %d events and %d retained states received%s" % (
            where, self.events, self.stateMessages, controllers)]
        if self.last is not None:
            out.append("  last event: seq %s at %s, slot %s changed %s" % (
                self.last.get("seq"), self.last.get("ts"), self.last.get("slot"),
                ",".join(self.last.get("changed", []))))
        for (controller, slot), st in sorted(self.states.items(), key=lambda kv: (kv[0][0], int(kv[0][1]))):
            if not st.get("monitored") and not st.get("facility"):
                continue
            lamps = " ".join("%-5s" % (l or "--") for l in st.get("lamps", []))
            out.append("  %s/%-2s %-14.14s %-16.16s %s  seq %s" % (
                controller, slot, st.get("facility", ""), st.get("name", ""), lamps, st.get("seq")))
        return "\n".join(out) + "\n"

def render(rows, tty, events, started):
    out = []
    if tty:
        out.append("\x1b[H\x1b[2J")
    out.append("Tidewarden demo - register table view   (%3.0f s)" % (time.time() - started))
    out.append("%-4s %-14s %-16s %-20s %s  sig bat  mail:cond  mail:batt" % (
        "slot", "facility", "condition", "colour", " ".join("%-6s" % n for n in LAMP_NAMES)))
    for r in rows:
        cond = "%s %s" % ("--" if r["cond"] in (None, 99) else r["cond"], r["name"])
        lamps = " ".join(LAMP_MARK.get(v, " %4s " % v) for v in r["lamps"])
        out.append("%-4d %-14.14s %-16.16s %-20s %s  %3s %3s  %-9s  %-9s" % (
            r["slot"] + 1, r["facility"] if r["monitored"] == 1 else r["facility"] + " (off)",
            cond, colour_block(r["colour"], tty) + ("" if tty else ""), lamps,
            "--" if r["signal"] in (None, 99) else r["signal"],
            "--" if r["battery"] in (None, 99) else r["battery"],
            MAIL_STATE.get(r["mail1"], r["mail1"]), MAIL_STATE.get(r["mail2"], r["mail2"])))
    if events:
        out.append("")
        out.append("recent:")
        out += ["  " + e for e in events[-6:]]
    return "\n".join(out) + "\n"

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--mails")
    ap.add_argument("--mqtt", help="a subscriber's lines: retain flag, topic, payload")
    ap.add_argument("--broker", default="", help="the broker's address, for the heading")
    ap.add_argument("--board", default=None, help="the plant board's address (empty: not running)")
    ap.add_argument("--interval", type=float, default=1.0)
    ap.add_argument("--seconds", type=float, default=0, help="stop after this long (0: never)")
    ap.add_argument("--once", action="store_true")
    ap.add_argument("--plain-every", type=float, default=10.0,
                    help="without a terminal, print the table this often")
    a = ap.parse_args()
    table = Table(os.path.join(a.root, "tmp/regbank.sock"))
    tty = sys.stdout.isatty()
    started = time.time()
    events, last_plain, before = [], 0.0, []
    arrivals = Arrivals(a.mqtt) if a.mqtt else None
    if a.mails:
        os.makedirs(a.mails, exist_ok=True)
    while True:
        if arrivals:
            arrivals.read()
        rows = snapshot(table)
        for e in changes(before, rows):
            events.append(time.strftime("%H:%M:%S ") + e)
            if not tty:
                print(time.strftime("%H:%M:%S ") + e, flush=True)
        before = rows
        if a.mails:
            for e in deliver_mails(table, rows, a.mails):
                events.append(time.strftime("%H:%M:%S ") + e)
                if not tty:
                    print(time.strftime("%H:%M:%S ") + e, flush=True)
        now = time.time()
        if tty or a.once or now - last_plain >= a.plain_every:
            sys.stdout.write(render(rows, tty, events if tty else [], started))
            sys.stdout.write("learned transmitters: %d (OriginatorID.txt)\n" % learned(a.root))
            if arrivals:
                sys.stdout.write(arrivals.render(a.broker))
            if a.board is not None:
                sys.stdout.write("\nplant board: " + ("open %s in a browser (every machine of both controllers, live)\n"
                                 % a.board if a.board else "not running (tidewarden-plant is not built here)\n"))
            sys.stdout.flush()
            last_plain = now
        if a.once or (a.seconds and now - started >= a.seconds):
            break
        time.sleep(a.interval)

if __name__ == "__main__":
    main()
