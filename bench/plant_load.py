#!/usr/bin/python3
"""The load of the plant board's benchmark (bench/plant.sh): controllers'
messages as the daemon publishes them (Debian's python3-paho-mqtt, QoS 1), and
pages reading the board's event stream.

  plant_load.py backlog HOST PORT CONTROLLERS EVENTS SEQS
      EVENTS events, seq 1.. per controller, over CONTROLLERS controllers x 16
      slots; returns when the broker has acknowledged every one, and writes
      each controller's last seq into the JSON file SEQS.
  plant_load.py week HOST PORT MACHINES DAYS SEQS
      a week (DAYS) of MACHINES machines (16 per controller), each changing
      state on average once a minute, with their own times in the past, then
      every machine's retained state; SEQS as above. Through the broker and
      the intake, at the publisher's pace (about 4,000 events/s): bench/plant.sh
      seeds its week with plant_seed, through the store's insert, instead.
  plant_load.py live HOST PORT URL MACHINES PAGES SECONDS PID
      MACHINES machines changing state on average once a minute, for SECONDS,
      while PAGES readers follow URL/api/stream; prints the broker-to-page
      delays (from the moment of publishing, which the machine's "since"
      carries, to the page's receipt) and the CPU and RSS of process PID.
  plant_load.py wait URL SEQS
      waits until the service's /api/controllers shows every controller of
      SEQS at its last seq (the service stores what it took in at least every
      100 ms).
  plant_load.py flow HOST PORT CONTROLLER RATE SECONDS TIMES
      RATE events a second of one controller (its 16 slots in turn) for
      SECONDS, paced; writes each seq's moment of publishing (Unix time) into
      the JSON file TIMES.
  plant_load.py lost URL CONTROLLER TIMES KILLED
      after a SIGKILL of the service at the Unix time KILLED while the flow of
      TIMES went on: waits until the service has the flow's last seq, then
      prints how many events it lost, whether each is shown as a loss, and
      how long before the kill the lost ones were published.
"""
import datetime
import json
import random
import sys
import threading
import time
import urllib.request

COLOURS = {0: ("Alarm", "#FF3000", ["fast", "off", "off", "off", "off"]),
           2: ("Running", "#00E000", ["off", "off", "on", "off", "off"]),
           3: ("Waiting", "#FFFF00", ["off", "on", "off", "off", "off"]),
           4: ("Setup", "#20AAFF", ["off", "slow", "off", "off", "off"]),
           5: ("Running slow", "#00E000", ["off", "off", "slow", "off", "off"])}
CONDITIONS = [2, 2, 2, 5, 3, 0, 4]


def iso(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.") + \
        "%03dZ" % int(t * 1000 % 1000)


def controller_name(i):
    return "bench%03d" % i


def state(t, seq, slot, condition, changed=None):
    name, colour, lamps = COLOURS[condition]
    s = {"ts": iso(t), "seq": seq, "slot": slot, "facility": "Machine %d" % (slot + 1), "id": "0412B0%02X" % slot,
         "monitored": True, "condition": condition, "name": name, "colour": colour, "lamps": lamps, "signal": 3,
         "battery": 3, "dbm": -60}
    if changed is not None:
        s["changed"] = changed
    return json.dumps(s, separators=(",", ":"))


class Publisher:
    """One MQTT connection (QoS 1, many messages in flight) for all controllers."""

    def __init__(self, host, port):
        import paho.mqtt.client as mqtt
        self.client = mqtt.Client(client_id="bench-publisher-%d" % random.getrandbits(32), clean_session=True)
        self.client.max_inflight_messages_set(1000)
        self.client.max_queued_messages_set(0)
        self.acked = 0
        self.sent = 0
        self.cv = threading.Condition()
        self.client.on_publish = self._acked
        self.client.connect(host, int(port), 60)
        self.client.loop_start()

    def _acked(self, client, userdata, mid):
        with self.cv:
            self.acked += 1
            self.cv.notify_all()

    def publish(self, topic, payload, retain=False, window=20000):
        with self.cv:
            while self.sent - self.acked >= window:  # the library's own queue stays bounded
                self.cv.wait()
        self.sent += 1
        self.client.publish(topic, payload, qos=1, retain=retain)

    def status(self, controller, t):
        self.publish("tidewarden/%s/status" % controller,
                     json.dumps({"online": True, "ts": iso(t), "version": "bench", "dongle": "", "queued": 0,
                                 "dropped": 0, "started": iso(t), "seq_start": 1}), retain=True)

    def finish(self):
        with self.cv:
            while self.acked < self.sent:
                self.cv.wait(1)
        self.client.loop_stop()
        self.client.disconnect()


def write_seqs(path, seqs):
    with open(path, "w") as f:
        json.dump({controller_name(c): s for c, s in enumerate(seqs)}, f)


def backlog(host, port, controllers, events, seqs_file):
    p = Publisher(host, port)
    now = time.time()
    for c in range(controllers):
        p.status(controller_name(c), now)
    per = events // controllers
    for k in range(per):
        for c in range(controllers):
            slot = k % 16
            p.publish("tidewarden/%s/%d/event" % (controller_name(c), slot),
                      state(now + k * 0.001, k + 1, slot, CONDITIONS[(k // 16) % len(CONDITIONS)], ["condition"]))
    p.finish()
    write_seqs(seqs_file, [per] * controllers)
    print(per * controllers)


def week(host, port, machines, days, seqs_file):
    p = Publisher(host, port)
    controllers = (machines + 15) // 16
    end = time.time()
    start = end - days * 86400
    seqs = [0] * controllers
    last = {}
    for c in range(controllers):
        p.status(controller_name(c), start)
    # A controller's events in time order, as its queue would send them.
    rng = random.Random(7)
    heads = []
    for m in range(machines):
        heads.append([start + rng.expovariate(1 / 60.0), m])
    heads.sort()
    import heapq
    heapq.heapify(heads)
    count = 0
    while heads:
        t, m = heapq.heappop(heads)
        if t >= end:
            continue
        c, slot = divmod(m, 16)
        seqs[c] += 1
        cond = rng.choice([x for x in CONDITIONS if x != last.get(m)])
        last[m] = cond
        p.publish("tidewarden/%s/%d/event" % (controller_name(c), slot), state(t, seqs[c], slot, cond, ["condition"]))
        count += 1
        heapq.heappush(heads, [t + rng.expovariate(1 / 60.0), m])
    for m, cond in last.items():
        c, slot = divmod(m, 16)
        p.publish("tidewarden/%s/%d/state" % (controller_name(c), slot), state(end, seqs[c], slot, cond), retain=True)
    p.finish()
    write_seqs(seqs_file, seqs)
    print(count)


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def live(host, port, url, machines, pages, seconds, pid):
    import os
    controllers = (machines + 15) // 16
    delays = []
    lock = threading.Lock()
    ready = threading.Barrier(pages + 1)
    stop = threading.Event()

    def reader():
        r = urllib.request.urlopen(url.rstrip("/") + "/api/stream", timeout=60)
        kind, live_now = None, False
        for raw in r:
            if stop.is_set():
                break
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            if line.startswith("event:"):
                kind = line[6:].strip()
            elif line.startswith("data:"):
                at = time.time()
                if kind == "ready" and not live_now:
                    live_now = True
                    ready.wait()
                elif kind == "machine" and live_now:
                    m = json.loads(line[5:])
                    if m.get("controller", "").startswith("bench"):
                        since = datetime.datetime.strptime(m["since"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
                            tzinfo=datetime.timezone.utc).timestamp()
                        with lock:
                            delays.append(at - since)
    threads = [threading.Thread(target=reader, daemon=True) for _ in range(pages)]
    for t in threads:
        t.start()
    ready.wait()
    p = Publisher(host, port)
    seqs = [0] * controllers
    cond = {}
    rate = machines / 60.0
    hz = os.sysconf("SC_CLK_TCK")
    ticks0, t0 = cpu_ticks(pid), time.time()
    rss_max = 0
    next_sample = t0
    due = t0
    rng = random.Random(11)
    while time.time() - t0 < seconds:
        due += rng.expovariate(rate)
        pause = due - time.time()
        if pause > 0:
            time.sleep(pause)
        m = rng.randrange(machines)
        c, slot = divmod(m, 16)
        seqs[c] += 1
        new = rng.choice([x for x in CONDITIONS if x != cond.get(m)])
        cond[m] = new
        now = time.time()
        name = controller_name(c)
        p.publish("tidewarden/%s/%d/state" % (name, slot), state(now, seqs[c], slot, new), retain=True)
        p.publish("tidewarden/%s/%d/event" % (name, slot), state(now, seqs[c], slot, new, ["condition"]))
        if now >= next_sample:
            rss_max = max(rss_max, rss_kib(pid))
            next_sample = now + 1
    ticks1, t1 = cpu_ticks(pid), time.time()
    rss_max = max(rss_max, rss_kib(pid))
    time.sleep(2)  # the last changes reach the pages
    stop.set()
    p.finish()
    with lock:
        d = sorted(delays)
    if not d:
        print("no change reached a page")
        return 1
    q = lambda f: d[min(len(d) - 1, int(f * len(d)))] * 1000
    print("changes %d, page receipts %d (%d pages): broker to page p50 %.1f ms, p99 %.1f ms, max %.1f ms" %
          (sum(seqs), len(d), pages, q(0.5), q(0.99), d[-1] * 1000))
    print("service CPU %.2f %% of one core, RSS at most %.1f MiB" %
          (100.0 * (ticks1 - ticks0) / hz / (t1 - t0), rss_max / 1024.0))
    return 0


def wait(url, seqs_file):
    with open(seqs_file) as f:
        want = json.load(f)
    end = time.time() + 3600
    while time.time() < end:
        try:
            with urllib.request.urlopen(url.rstrip("/") + "/api/controllers", timeout=60) as r:
                got = {c["controller"]: c.get("last_seq") for c in json.loads(r.read().decode())}
            if all(got.get(n) == s for n, s in want.items()):
                return 0
        except (OSError, ValueError):
            pass
        time.sleep(0.1)
    sys.stderr.write("plant_load.py: the service did not reach every controller's last seq within an hour\n")
    return 1


def flow(host, port, controller, rate, seconds, times_file):
    p = Publisher(host, port)
    start = time.time()
    p.status(controller, start)
    times = {}
    n = int(rate * seconds)
    for k in range(n):
        due = start + k / rate
        wait_s = due - time.time()
        if wait_s > 0:
            time.sleep(wait_s)
        seq = k + 1
        slot = k % 16
        t = time.time()
        times[seq] = t
        p.publish("tidewarden/%s/%d/event" % (controller, slot),
                  state(t, seq, slot, CONDITIONS[(k // 16) % len(CONDITIONS)], ["condition"]))
    p.finish()
    with open(times_file, "w") as f:
        json.dump(times, f)
    return 0


def get_json(url):
    with urllib.request.urlopen(url, timeout=60) as r:
        return json.loads(r.read().decode())


def lost(url, controller, times_file, killed):
    with open(times_file) as f:
        times = {int(k): v for k, v in json.load(f).items()}
    last = max(times)
    base = url.rstrip("/")
    end = time.time() + 120
    while time.time() < end:
        try:
            got = {c["controller"]: c for c in get_json(base + "/api/controllers")}
            if got.get(controller, {}).get("last_seq") == last:
                break
        except (OSError, ValueError):
            pass
        time.sleep(0.1)
    else:
        sys.stderr.write("plant_load.py: the service did not reach the flow's last seq\n")
        return 1
    stored = set()
    before = ""
    while True:
        page = get_json(base + "/api/events?controller=%s&limit=1000%s" % (controller, before))
        stored.update(e["seq"] for e in page["events"])
        if page.get("next_before_seq") is None:
            break
        before = "&before_seq=%d" % page["next_before_seq"]
    gaps = [g for g in got[controller].get("gaps", []) if g.get("kind") == "loss"]
    missing = sorted(s for s in times if s not in stored)
    shown = all(any(g["from_seq"] <= s <= g["to_seq"] for g in gaps) for s in missing)
    if missing:
        # Negative: published after the moment taken for the kill, which lands a little later.
        oldest = max((killed - times[s]) * 1000 for s in missing)
        print("%d of %d events lost, %s; the oldest of them published %.0f ms before the kill" %
              (len(missing), len(times), "each shown as a loss" if shown else "NOT ALL SHOWN AS A LOSS", oldest))
    else:
        print("0 of %d events lost" % len(times))
    return 0 if shown else 1


def main():
    a = sys.argv[1:]
    if a and a[0] == "backlog":
        return backlog(a[1], a[2], int(a[3]), int(a[4]), a[5])
    if a and a[0] == "week":
        return week(a[1], a[2], int(a[3]), float(a[4]), a[5])
    if a and a[0] == "live":
        return live(a[1], a[2], a[3], int(a[4]), int(a[5]), float(a[6]), int(a[7]))
    if a and a[0] == "wait":
        return wait(a[1], a[2])
    if a and a[0] == "flow":
        return flow(a[1], a[2], a[3], float(a[4]), float(a[5]), a[6])
    if a and a[0] == "lost":
        return lost(a[1], a[2], a[3], float(a[4]))
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main() or 0)
