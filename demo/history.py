#!/usr/bin/env python3
"""Writes a week of plausible operation graph history for the demo's machines.

The six machines of the sample configuration (slots 1..6) work two shifts on
weekdays (06:00-22:00, with breaks), two of them a Saturday morning, and stand
still at night and on Sunday (all lamps off). In production each has its own
habits: setups at the shift start, alarms, waiting for material, slow running,
and a maintenance window. The files are what the daemon and the weekly switch
leave: backups under OpeGraph/ and OpeGraph2/ with the switch moment in their
names (Monday 00:00, and the end of the history, where the demo's daemon takes
over with its own OpeGraph.csv).

Deterministic: each machine-day draws from its own seed (name and date), so the
same end moment always gives the same files.

  history.py --root DIR [--end "YYYY-MM-DD HH:MM:SS"] [--days 7] [--events FILE]

--events also writes the same week as the machines' changes of condition, one
line each in time order: "MS SLOT CONDITION L1 L2 L3 L4 L5 FACILITY" (the
moment in milliseconds since 1970 as the local time gives it, the five lamps'
states 0 off, 1 on, 2 slow, 3 fast), for a test that publishes the week live.
"""
import argparse
import datetime
import os
import random
import time

# Slot, facility name (as MngTransmitter.txt), and habits per production hour:
# alarms, waits for material, slow runs; their mean minutes; Saturday shift.
MACHINES = [
    (0, "Press line 1", dict(alarm=0.35, alarm_min=9, wait=0.25, wait_min=12, slow=0.2, saturday=True)),
    (1, "Lathe 2", dict(alarm=0.15, alarm_min=15, wait=0.2, wait_min=10, slow=0.5, saturday=False)),
    (2, "Mill 3", dict(alarm=0.6, alarm_min=18, wait=0.15, wait_min=8, slow=0.1, saturday=False)),
    (3, "Packer 4", dict(alarm=0.2, alarm_min=6, wait=0.6, wait_min=15, slow=0.1, saturday=False)),
    (4, "Robot cell 5", dict(alarm=0.3, alarm_min=25, wait=0.3, wait_min=6, slow=0.0, saturday=False)),
    (5, "Conveyor 6", dict(alarm=0.08, alarm_min=10, wait=0.1, wait_min=5, slow=0.05, saturday=True)),
]
GROUPS = [[0, 1, 2], [3, 4, 5]]  # OpeGraph2-1, OpeGraph2-2: three slots per file

ALARM, RUNNING, WAITING, SETUP, SLOW, MAINTENANCE, STOPPED = 0, 2, 3, 4, 5, 6, 100
# The five lamp codes of a condition in the group files (colour index * 3 + state),
# as the sample state assignment gives them: lamp n coloured by entry n.
LAMPS = {ALARM: (1, 0, 0, 0, 0), RUNNING: (0, 0, 7, 0, 0), WAITING: (0, 4, 0, 0, 0), SETUP: (0, 5, 0, 0, 0),
         SLOW: (0, 0, 8, 0, 0), MAINTENANCE: (0, 0, 0, 10, 0), STOPPED: (0, 0, 0, 0, 0)}
BREAKS = [((9, 30), (9, 45)), ((12, 0), (12, 30)), ((17, 30), (17, 45)), ((19, 30), (20, 0))]


def at(day, hm):
    return datetime.datetime.combine(day, datetime.time(*hm))


def machine_day(slot, name, habits, day):
    """The changes of one machine on one day: [(time, condition)], from 00:00."""
    rng = random.Random("%s %s" % (name, day.isoformat()))
    weekday = day.weekday()  # 0 Monday
    out = [(at(day, (0, 0)), STOPPED)]
    if weekday == 6 or (weekday == 5 and not habits["saturday"]):
        return out
    end_hm = (12, 0) if weekday == 5 else (22, 0)
    shift_end = at(day, end_hm)
    # Planned pauses: the breaks, and the packer's maintenance on Wednesday afternoon.
    pauses = [(at(day, a), at(day, b), STOPPED) for a, b in BREAKS if at(day, b) <= shift_end]
    if name == "Packer 4" and weekday == 2:
        pauses.append((at(day, (13, 0)), at(day, (15, 0)), MAINTENANCE))
    pauses.sort()
    t = at(day, (6, 0)) + datetime.timedelta(minutes=rng.randint(0, 4))
    setup = datetime.timedelta(minutes=rng.randint(12, 35))
    out.append((t, SETUP))
    t += setup
    rate = habits["alarm"] + habits["wait"] + habits["slow"]
    while t < shift_end:
        pause = next((p for p in pauses if p[1] > t), None)
        run = datetime.timedelta(minutes=rng.expovariate(rate / 60.0) if rate else 600)
        if pause and t + run >= pause[0]:
            if t < pause[0]:
                out.append((t, RUNNING))
            out.append((max(t, pause[0]), pause[2]))
            t = pause[1]
            continue
        out.append((t, RUNNING))
        t += run
        if t >= shift_end:
            break
        pick = rng.random() * rate
        if pick < habits["alarm"]:
            cond, mean = ALARM, habits["alarm_min"]
        elif pick < habits["alarm"] + habits["wait"]:
            cond, mean = WAITING, habits["wait_min"]
        else:
            cond, mean = SLOW, 20
        length = datetime.timedelta(minutes=max(0.5, rng.expovariate(1.0 / mean)))
        out.append((t, cond))
        # An alarm is often followed by a wait for the fitter's release.
        if cond == ALARM and rng.random() < 0.3:
            out.append((t + length, WAITING))
            length += datetime.timedelta(minutes=rng.randint(2, 8))
        t += length
    out.append((shift_end, STOPPED))
    return [(when.replace(microsecond=0), c) for when, c in out if when <= shift_end]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--root", required=True)
    ap.add_argument("--end", default=None, help="local time the history ends (default: now)")
    ap.add_argument("--days", type=int, default=7, help="days before the end's day (default 7)")
    ap.add_argument("--events", default=None, help="also write the changes of condition to this file")
    a = ap.parse_args()
    end = (datetime.datetime.strptime(a.end, "%Y-%m-%d %H:%M:%S") if a.end
           else datetime.datetime.now().replace(microsecond=0))
    first = end.date() - datetime.timedelta(days=a.days)

    changes = []  # (time, slot, condition), all machines
    for slot, name, habits in MACHINES:
        day = first
        while day <= end.date():
            changes += [(t, slot, c) for t, c in machine_day(slot, name, habits, day) if t < end]
            day += datetime.timedelta(days=1)
    changes.sort(key=lambda c: (c[0], c[1]))  # stable: a machine's own order at one moment

    csv = os.path.join(a.root, "mnt", "mmc", "csv")
    os.makedirs(os.path.join(csv, "OpeGraph"), exist_ok=True)
    os.makedirs(os.path.join(csv, "OpeGraph2"), exist_ok=True)
    names = {slot: name for slot, name, _ in MACHINES}
    slots = [slot for slot, _, _ in MACHINES]

    def titles():
        main_title = "# __title_rec__," + ",".join(names[s] for s in slots)
        group_titles = ["# __title_rec__," + ",".join("%s(%s)" % (names[s], k) for s in g
                                                      for k in ("1st", "2nd", "3rd", "4th", "5th"))
                        for g in GROUPS]
        return [main_title] + group_titles

    state = {s: None for s in slots}

    def records(t):
        stamp = t.strftime("%Y/%m/%d %H:%M:%S")
        main_rec = stamp + "," + ",".join("" if state[s] is None else str(state[s]) for s in slots)
        groups = []
        for g in GROUPS:
            values = []
            for s in g:
                values += [str(v) for v in (LAMPS[state[s]] if state[s] is not None else (99,) * 5)]
            groups.append(stamp + "," + ",".join(values))
        return [main_rec] + groups

    # Files end at each Monday 00:00 within the history and at its end.
    ends = []
    monday = datetime.datetime.combine(first + datetime.timedelta(days=(7 - first.weekday()) % 7 or 7),
                                       datetime.time(0, 0))
    while monday < end:
        ends.append(monday)
        monday += datetime.timedelta(days=7)
    ends.append(end)
    events = []

    def note_events(t, before):
        ms = int(time.mktime(t.timetuple())) * 1000
        for s in slots:
            if state[s] != before[s]:
                lamps = [0 if code == 0 else (code - 1) % 3 + 1 for code in LAMPS[state[s]]]
                events.append("%d %d %d %s %s" % (ms, s, state[s], " ".join(map(str, lamps)), names[s]))

    texts = [[] for _ in range(3)]
    start = datetime.datetime.combine(first, datetime.time(0, 0))
    i = 0
    for file_end in ends:
        for k, line in enumerate(titles()):
            texts[k] = ["\ufeff" + line]
        # A new file goes on with the values in force.
        if any(v is not None for v in state.values()):
            for k, line in enumerate(records(start)):
                texts[k].append(line)
        while i < len(changes) and changes[i][0] < file_end:
            t = changes[i][0]
            before = dict(state)
            changed = False
            while i < len(changes) and changes[i][0] == t:
                _, slot, cond = changes[i]
                changed |= state[slot] != cond
                state[slot] = cond
                i += 1
            if changed:
                note_events(t, before)
                for k, line in enumerate(records(t)):
                    texts[k].append(line)
        stamp = file_end.strftime("%y%m%d%H%M%S")
        paths = [os.path.join(csv, "OpeGraph", "OpeGraph_%s.csv" % stamp)] + \
                [os.path.join(csv, "OpeGraph2", "OpeGraph2-%d_%s.csv" % (n, stamp)) for n in (1, 2)]
        for path, lines in zip(paths, texts):
            with open(path, "w", encoding="utf-8", newline="\n") as f:
                f.write("\n".join(lines) + "\n")
        start = file_end
    if a.events:
        with open(a.events, "w", encoding="utf-8") as f:
            f.write("".join(line + "\n" for line in events))


if __name__ == "__main__":
    main()
