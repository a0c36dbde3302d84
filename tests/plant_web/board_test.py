#!/usr/bin/env python3
"""The plant's pages in a real browser, against the real system: a mosquitto
on a free loopback port, two Tidewarden controllers on simulated dongles
publishing to it, and tidewarden-plant reading it (with a week of one
controller's history imported). One headless Chromium, driven through its
DevTools protocol, checks what a person sees:

  - the board draws every machine's tile in the colour its controller
    published (pixels of a screenshot), with the facility name as text;
  - a change at a simulated dongle turns its tile's colour within a second of
    the broker's message;
  - a page whose service went away catches up when it is back (the stream's
    reconnection), and so does a reload;
  - the report page's figures and Pareto are those of the service's API, and
    its CSV link answers the CSV of the same period.

  board_test.py --build DIR --source DIR [--keep]
Ends with 77 (skipped) when tidewarden-plant is not built.
"""
import argparse
import datetime
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdp  # noqa: E402
import png  # noqa: E402

SKIP = 77
WAIT = 45  # seconds any one awaited event may take on a loaded machine
PAGE_LATENCY_MS = 1000

# What each simulated sensor shows, per controller: (lamps 1st..5th). The
# sensors are those of the sample configuration, one per slot 0..5.
SENSORS = ["0412A001", "0412A002", "0412A003", "0412A004", "0412A005", "0412A006"]
SHOWS = {
    "lineA": [("off", "off", "on", "off", "off"), ("off", "on", "off", "off", "off"), ("fast", "off", "off", "off", "off"),
              ("off", "off", "off", "off", "off"), ("off", "off", "off", "on", "off"), ("off", "off", "slow", "off", "off")],
    "lineB": [("on", "off", "off", "off", "off"), ("off", "off", "on", "off", "off"), ("off", "slow", "off", "off", "off"),
              ("off", "off", "off", "on", "off"), ("off", "off", "on", "off", "off"), ("off", "off", "off", "off", "off")],
}
# Facility names as the field types them: markup must show as text.
FACILITIES = {
    "lineA": ["Press line 1", "Lathe 2", "Mill 3", "Packer 4", "Robot cell 5", "Conveyor 6"],
    "lineB": ['<b>Saw</b> & "7"', "Drill 8", "<img src=x onerror=alert(1)>", "Bender 10", "Oven 11", "Wrapper 12"],
}


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_until(pred, what, seconds=WAIT):
    end = time.time() + seconds
    while True:
        value = pred()
        if value:
            return value
        if time.time() > end:
            raise TimeoutError("never: " + what)
        time.sleep(0.05)


def script(lamps_per_sensor):
    """A dongle simulator script: the sensors report their lamps, round after round, without end."""
    sys.path.insert(0, os.path.join(SOURCE, "demo"))
    import scenario
    out = ["wait-query", "sleep 500", "repeat 1000000000"]
    for sid, lamps in zip(SENSORS, lamps_per_sensor):
        out += scenario.cycle(int(sid, 16), lamps, gap_ms=40)
    out += ["sleep 200", "end"]
    return "\n".join(out) + "\n"


class System:
    """Broker, controllers and the plant service, each a process of ours."""

    def __init__(self, build, work):
        self.bin = os.path.join(build, "bin")
        self.work = work
        self.procs = {}
        self.states = {}      # (controller, slot) -> latest state payload seen at the broker
        self.arrivals = []    # (epoch ms, controller, slot, colour) of every state message
        self.lock = threading.Lock()

    def start(self, name, argv, env=None, out=None):
        self.procs[name] = subprocess.Popen(argv, env=dict(os.environ, **(env or {})),
                                            stdout=out or subprocess.DEVNULL, stderr=subprocess.STDOUT
                                            if out else subprocess.DEVNULL)
        return self.procs[name]

    def stop(self, name):
        p = self.procs.pop(name, None)
        if p and p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def stop_all(self):
        for name in list(self.procs)[::-1]:
            self.stop(name)

    def broker(self):
        self.port = free_port()
        d = os.path.join(self.work, "broker")
        os.makedirs(d)
        with open(os.path.join(d, "mosquitto.conf"), "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest none\n" % self.port)
            if os.getuid() == 0:
                f.write("user root\n")
        self.start("broker", ["mosquitto", "-c", os.path.join(d, "mosquitto.conf")])
        wait_until(lambda: subprocess.call(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.port), "-t", "t/ready",
                                            "-n"], stderr=subprocess.DEVNULL) == 0, "the broker answering")
        sub = self.start("subscriber", ["stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.port),
                                        "-v", "-t", "tidewarden/+/+/state"], out=subprocess.PIPE)
        threading.Thread(target=self._follow, args=(sub,), daemon=True).start()

    def _follow(self, sub):
        for line in sub.stdout:
            at = time.time() * 1000
            topic, _, payload = line.decode("utf-8", "replace").rstrip("\n").partition(" ")
            parts = topic.split("/")
            try:
                state = json.loads(payload)
            except ValueError:
                continue
            key = (parts[1], int(parts[2]))
            with self.lock:
                self.states[key] = state
                self.arrivals.append((at, key[0], key[1], state.get("colour")))

    def controller(self, name):
        root = os.path.join(self.work, name)
        shutil.copytree(os.path.join(SOURCE, "config/addin/file"), os.path.join(root, "tmp/addin/file"))
        for f in os.listdir(os.path.join(SOURCE, "scripts")):
            if f.endswith(".sh"):
                shutil.copy(os.path.join(SOURCE, "scripts", f), os.path.join(root, "tmp/addin"))
        for d in ("mnt/mmc/csv/StateLog", "tmp/sigsd", "dev", "etc/tidewarden"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        self.assign(name, {slot: (slot, FACILITIES[name][slot]) for slot in range(6)})
        with open(os.path.join(root, "etc/tidewarden/mqtt.conf"), "w") as f:
            f.write("host 127.0.0.1\nport %d\ncontroller %s\n" % (self.port, name))
        with open(os.path.join(root, "scenario.txt"), "w") as f:
            f.write(script(SHOWS[name]))
        env = {"TIDEWARDEN_ROOT": root}
        self.start(name + ".regbank", [os.path.join(self.bin, "regbank"), "serve"], env)
        link = os.path.join(root, "dev/ttyUSB0")
        self.start(name + ".dongle", [os.path.join(self.bin, "donglesim"), "--answer", "good", "--link", link,
                                      "--script", os.path.join(root, "scenario.txt")], env)
        wait_until(lambda: os.path.exists(link) and os.path.exists(os.path.join(root, "tmp/regbank.sock")),
                   name + "'s simulator and regbank")
        self.start(name, [os.path.join(self.bin, "syslogsim"), "--record", os.path.join(root, "syslog.txt"), "--",
                          os.path.join(self.bin, "Tidewarden"), "-i", link], env)

    def assign(self, name, slots):
        """Writes the controller's slot table: slot -> (sensor index, facility); the rest unassigned."""
        path = os.path.join(self.work, name, "tmp/addin/file/MngTransmitter.txt")
        lines = ["%d,%d,%s" % (s, slots[s][0], slots[s][1]) if s in slots else "%d,9999" % s for s in range(16)]
        with open(path + ".new", "w") as f:
            f.write("\n".join(lines) + "\n")
        os.replace(path + ".new", path)

    def plant_root(self):
        return os.path.join(self.work, "plant")

    def plant_import(self, controller, history_root):
        root = self.plant_root()
        r = subprocess.run([os.path.join(self.bin, "syslogsim"), "--record", os.path.join(root, "import-syslog.txt"),
                            "--", os.path.join(self.bin, "tidewarden-plant"), "--import", controller, history_root],
                           env=dict(os.environ, TIDEWARDEN_ROOT=root), stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=120)
        if r.returncode != 0:
            raise RuntimeError("the import failed: %s" % r.stdout.decode(errors="replace"))

    def plant_config(self):
        root = self.plant_root()
        os.makedirs(os.path.join(root, "etc/tidewarden"), exist_ok=True)
        os.makedirs(os.path.join(root, "var/lib/tidewarden"), exist_ok=True)
        # A port of our own choosing, so that the service comes back where the page waits for it.
        self.web_port = free_port()
        with open(os.path.join(root, "etc/tidewarden/plant.conf"), "w") as f:
            f.write("host 127.0.0.1\nport %d\nlisten 127.0.0.1:%d\n" % (self.port, self.web_port))

    def plant(self):
        root = self.plant_root()
        url_file = os.path.join(root, "var/lib/tidewarden/plant.url")
        if os.path.exists(url_file):
            os.remove(url_file)
        self.start("plant", [os.path.join(self.bin, "syslogsim"), "--record", os.path.join(root, "syslog.txt"), "--",
                             os.path.join(self.bin, "tidewarden-plant")], {"TIDEWARDEN_ROOT": root})
        url = wait_until(lambda: os.path.exists(url_file) and open(url_file).read().strip(), "the service's address")
        self.url = url.rstrip("/")
        return self.url

    def api(self, path):
        with urllib.request.urlopen(self.url + path, timeout=WAIT) as r:
            return json.loads(r.read().decode())

    def broker_colour(self, controller, slot):
        with self.lock:
            s = self.states.get((controller, slot))
        return s and s.get("colour")

    def first_arrival(self, controller, slot, colour, after):
        with self.lock:
            for at, c, s, col in self.arrivals:
                if at >= after and c == controller and s == slot and col == colour:
                    return at
        return None


def is_machine(m):
    return m.get("id") is not None or m.get("monitored") is True


def rgb(colour):
    c = colour.lstrip("#")
    if len(c) == 3:
        c = "".join(ch * 2 for ch in c)
    return tuple(int(c[i:i + 2], 16) for i in (0, 2, 4))


def close(a, b):
    return all(abs(x - y) <= 2 for x, y in zip(a, b))


# Where a tile shows nothing but its colour: the middle of its left and right
# padding, at several heights (page coordinates, from its own layout).
TILE_POINTS = """[...document.querySelectorAll('.tile')].map(t => {
  const r = t.getBoundingClientRect(), cs = getComputedStyle(t);
  const xl = r.left + parseFloat(cs.borderLeftWidth) + parseFloat(cs.paddingLeft) / 2;
  const xr = r.right - parseFloat(cs.borderRightWidth) - parseFloat(cs.paddingRight) / 2;
  const pts = [];
  for (const f of [0.35, 0.55, 0.75]) { pts.push([xl, r.top + r.height * f]); pts.push([xr, r.top + r.height * f]); }
  return {key: t.dataset.key, colour: t.dataset.colour, points: pts,
          facility: t.querySelector('.fac').textContent, markup: t.querySelectorAll('b, img, script').length};
})"""


def check_tiles(browser, system, keys, failures, label):
    """Every tile of keys in its broker colour, in a screenshot taken once
    the page holds the colours the broker holds (no message in flight)."""
    want = {k: system.broker_colour(k.rsplit("/", 1)[0], int(k.rsplit("/", 1)[1])).lower() for k in keys}
    browser.wait_for("(() => { const w = %s; return Object.keys(w).every(k => { "
                     "const t = document.querySelector('.tile[data-key=\"' + CSS.escape(k) + '\"]'); "
                     "return t && t.dataset.colour === w[k]; }); })()" % json.dumps(want),
                     "the broker's colours on every tile (%s)" % label)
    image = png.decode(browser.screenshot())
    tiles = {t["key"]: t for t in browser.evaluate(TILE_POINTS)}
    for key in keys:
        controller, slot = key.rsplit("/", 1)
        want = system.broker_colour(controller, int(slot))
        t = tiles.get(key)
        if t is None:
            failures.append("%s: no tile for %s" % (label, key))
            continue
        for x, y in t["points"]:
            got = image.pixel(int(x), int(y))
            if not close(got, rgb(want)):
                failures.append("%s: tile %s shows %s at (%d,%d), its controller published %s"
                                % (label, key, "#%02X%02X%02X" % got, x, y, want))
                break
    return tiles


def hms(s):
    if not isinstance(s, (int, float)):
        return ""
    s = int(round(s))
    return "%d:%02d:%02d" % (s // 3600, s // 60 % 60, s % 60)


def epoch(iso):
    return datetime.datetime.strptime(iso, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc).timestamp()


def blinking(segment):
    return any(l in ("slow", "fast") for l in segment.get("lamps") or [])


def check_machine_page(browser, system, today, failures):
    """A day of the imported week on the machine's page: a stretch of one
    condition in its colour, a stretch with a blinking lamp striped in its
    colour, and the service's latest events."""
    ask = "controller=lineA&slot=0"
    chosen = None
    for back in range(1, 8):
        date = (today - datetime.timedelta(days=back)).isoformat()
        day = system.api("/api/day?%s&date=%s" % (ask, date))
        usable = [s for s in day["segments"] if s["class"] != "nodata"]
        plain = [s for s in usable if not blinking(s) and epoch(s["to"]) - epoch(s["from"]) >= 1800]
        striped = [s for s in usable if blinking(s) and epoch(s["to"]) - epoch(s["from"]) >= 600]
        if plain and striped:
            chosen = (date, day, plain[0], striped[0])
            break
    if not chosen:
        failures.append("machine: no day of lineA/0's imported week has a plain and a blinking stretch")
        return
    date, day, plain, striped = chosen
    browser.navigate(system.url + "/machine/lineA/0?date=" + date)
    browser.wait_for("document.body.dataset.loaded", "the machine's page")
    if browser.evaluate("document.body.dataset.loaded") != "1":
        failures.append("machine: the page says %r" % browser.evaluate("document.getElementById('error').textContent"))
        return
    machine = system.api("/api/machine?" + ask)["machine"]
    title = browser.evaluate("document.getElementById('title').textContent")
    if title != machine["facility"]:
        failures.append("machine: the page is titled %r, the machine is %r" % (title, machine["facility"]))
    left, top, width, height = browser.evaluate(
        "(() => { const r = document.getElementById('bar').getBoundingClientRect(); "
        "return [r.left, r.top, r.width, r.height]; })()")
    start, end = epoch(day["start"]), epoch(day["end"])
    image = png.decode(browser.screenshot())

    def column(segment):
        # A moment of the stretch away from the white lines of the full hours.
        a, b = epoch(segment["from"]), epoch(segment["to"])
        t = next((a + (b - a) * k / 10 for k in range(1, 10)
                  if 180 < (a + (b - a) * k / 10 - start) % 3600 < 3420), (a + b) / 2)
        x = int(left + width * (t - start) / (end - start))
        # The condition's bar: the top 28 of the picture's 60 units.
        return [image.pixel(x, int(top + height * u / 60)) for u in range(1, 27)]
    if any(not close(p, rgb(plain["colour"])) for p in column(plain)):
        failures.append("machine: %s %s-%s is not drawn in %s" % (plain["name"], plain["from"], plain["to"],
                                                                   plain["colour"]))
    seen = column(striped)
    if not (any(close(p, rgb(striped["colour"])) for p in seen) and any(close(p, (255, 255, 255)) for p in seen)):
        failures.append("machine: %s %s-%s with a blinking lamp is not striped in %s and white"
                        % (striped["name"], striped["from"], striped["to"], striped["colour"]))
    events = system.api("/api/events?%s&limit=50" % ask)["events"]
    shown = browser.evaluate("[...document.querySelectorAll('#events tr')].map(tr => tr.children[1].textContent)")
    if shown != [str(e["seq"]) for e in events]:
        failures.append("machine: the events shown (seq %s) are not the service's (%s)"
                        % (shown, [e["seq"] for e in events]))


def run(args, failures):
    system = System(args.build, args.work)
    browser = None
    try:
        system.broker()
        for name in ("lineA", "lineB"):
            system.controller(name)
        # A week of lineA's history before today, as its SD card holds it.
        today = datetime.date.today()
        history = os.path.join(args.work, "history")
        subprocess.check_call([sys.executable, os.path.join(SOURCE, "demo/history.py"), "--root", history,
                               "--end", today.strftime("%Y-%m-%d 00:00:00")], stdout=subprocess.DEVNULL)
        system.plant_config()
        system.plant_import("lineA", history)
        system.plant()

        # Every machine of both controllers reaches the service as the broker has it.
        want_keys = ["%s/%d" % (c, s) for c in ("lineA", "lineB") for s in range(6)]

        def api_matches_broker():
            try:
                ms = system.api("/api/machines")
            except OSError:
                return False
            got = {"%s/%d" % (m["controller"], m["slot"]): m for m in ms if is_machine(m)}
            if sorted(got) != sorted(want_keys):
                return False
            return all(str(got[k]["colour"]).lower() ==
                       system.broker_colour(k.split("/")[0], int(k.split("/")[1])).lower() for k in want_keys) and got
        machines = wait_until(api_matches_broker, "the service's machines equal to the broker's states")

        browser = cdp.Browser(1280, 1400)
        browser.navigate(system.url + "/")
        browser.wait_for("document.body.dataset.ready === '1' && document.querySelectorAll('.tile').length === %d"
                         % len(want_keys), "every machine's tile")
        tiles = check_tiles(browser, system, want_keys, failures, "board")
        for key, m in machines.items():
            t = tiles.get(key)
            if t and (t["facility"] != m["facility"] or t["markup"]):
                failures.append("board: tile %s shows facility %r with %d elements of markup, the service has %r"
                                % (key, t["facility"], t["markup"], m["facility"]))

        # A change at a dongle: lineA's slot 0 now reads the sensor of slot 2
        # (an alarm) and slot 2 that of slot 0, so slot 0 takes slot 2's colour.
        want = system.broker_colour("lineA", 2)
        if want == system.broker_colour("lineA", 0):
            raise RuntimeError("the scenario's slots 0 and 2 of lineA must differ in colour")
        browser.evaluate("""(() => { window.__turned = 0;
            new MutationObserver(() => {
              const t = document.querySelector('.tile[data-key="lineA/0"]');
              if (!window.__turned && t && t.dataset.colour === %s) window.__turned = Date.now();
            }).observe(document.body, {subtree: true, childList: true, attributes: true}); })()"""
                         % json.dumps(want.lower()))
        before = time.time() * 1000
        slots = {s: (s, FACILITIES["lineA"][s]) for s in range(6)}
        slots[0], slots[2] = (2, FACILITIES["lineA"][0]), (0, FACILITIES["lineA"][2])  # the two sensors swapped
        system.assign("lineA", slots)
        at_broker = wait_until(lambda: system.first_arrival("lineA", 0, want, before), "lineA/0's new state at the broker")
        at_page = browser.wait_for("window.__turned", "lineA/0's tile turning %s" % want)
        if at_page - at_broker > PAGE_LATENCY_MS:
            failures.append("change: the tile turned %d ms after the broker's message (at most %d)"
                            % (at_page - at_broker, PAGE_LATENCY_MS))
        print("change: the tile turned %+d ms after the broker's message" % (at_page - at_broker))
        check_tiles(browser, system, ["lineA/0"], failures, "change")

        # The service away and back: a change meanwhile reaches the open page
        # when its stream reconnects, and a reload shows the same.
        generation = browser.evaluate("document.body.dataset.generation")
        system.stop("plant")
        want = system.broker_colour("lineA", 5)
        if want == system.broker_colour("lineA", 1):
            raise RuntimeError("the scenario's slots 1 and 5 of lineA must differ in colour")
        before = time.time() * 1000
        slots[1], slots[5] = (5, FACILITIES["lineA"][1]), (1, FACILITIES["lineA"][5])
        system.assign("lineA", slots)
        wait_until(lambda: system.first_arrival("lineA", 1, want, before), "lineA/1's new state at the broker")
        system.plant()
        browser.wait_for("document.body.dataset.generation !== %s && document.body.dataset.ready === '1' && "
                         "document.querySelector('.tile[data-key=\"lineA/1\"]').dataset.colour === %s"
                         % (json.dumps(generation), json.dumps(want.lower())), "the board catching up after the service's restart")
        check_tiles(browser, system, want_keys, failures, "reconnected")
        browser.navigate(system.url + "/")
        browser.wait_for("document.body.dataset.ready === '1' && document.querySelectorAll('.tile').length === %d"
                         % len(want_keys), "every tile after a reload")
        check_tiles(browser, system, want_keys, failures, "reloaded")

        # A controller that stops says so in its last status: its tiles show it offline, the others do not.
        system.stop("lineB")
        offline = browser.wait_for(
            "(() => { const t = [...document.querySelectorAll('.tile')]; "
            "const b = t.filter(e => e.dataset.key.startsWith('lineB/')); "
            "return b.length === 6 && b.every(e => e.classList.contains('offline') && "
            "e.querySelector('.note.offl').textContent.startsWith('controller offline since ')) && "
            "t.filter(e => e.classList.contains('offline')).length === 6 && "
            "document.querySelector('section[data-controller=\"lineB\"] .st').textContent; })()",
            "lineB's tiles shown offline")
        if not offline.startswith("OFFLINE since "):
            failures.append("offline: lineB's line says %r" % offline)

        # The report of the imported week: the page shows the API's figures.
        first, last = today - datetime.timedelta(days=7), today - datetime.timedelta(days=1)
        query = "from=%s&to=%s&shift=06:00,14:00,22:00" % (first.isoformat(), last.isoformat())
        browser.navigate(system.url + "/report?" + query)
        browser.wait_for("document.body.dataset.loaded", "the report's figures")
        if browser.evaluate("document.body.dataset.loaded") != "1":
            failures.append("report: the page says %r" % browser.evaluate("document.getElementById('error').textContent"))
        kpi = system.api("/api/kpi?" + query)
        pareto = system.api("/api/pareto?from=%s&to=%s" % (first.isoformat(), last.isoformat()))
        if not any(r.get("running_s") for r in kpi) or not pareto:
            failures.append("report: the imported week gave no running time or no unplanned time")
        rows = browser.evaluate("[...document.querySelectorAll('#rows tr')].map(tr => "
                                "[...tr.children].map(td => td.textContent))")
        want_rows = [[r["controller"], str(r["slot"]), r["facility"],
                      "" if r["availability"] is None else "%.1f %%" % r["availability"],
                      hms(r["running_s"]), hms(r["planned_s"]), hms(r["unplanned_s"]), hms(r["nodata_s"]),
                      str(r["stops"]), hms(r["mttr_s"]), hms(r["mtbf_s"])] for r in kpi]
        if rows != want_rows:
            failures.append("report: the table is not /api/kpi's:\n  page %s\n  api  %s" % (rows, want_rows))
        bars = browser.evaluate("[...document.querySelectorAll('#pareto .pr')].map(p => "
                                "[p.children[0].textContent, p.children[1].textContent.split(' · ')[0]])")
        want_bars = [["%s %s" % (p["condition"], p["name"]), hms(p["seconds"])] for p in pareto if p["seconds"] > 0]
        if bars != want_bars:
            failures.append("report: the Pareto is not /api/pareto's:\n  page %s\n  api  %s" % (bars, want_bars))
        href = browser.evaluate("document.getElementById('csv').href")
        with urllib.request.urlopen(href, timeout=WAIT) as r:
            head = r.read().decode().split("\n", 1)[0]
        if head != "controller,slot,facility,running_s,planned_s,unplanned_s,nodata_s,availability,stops,mttr_s,mtbf_s":
            failures.append("report: the CSV link %s answers a table headed %r" % (href, head))
        check_machine_page(browser, system, today, failures)
    finally:
        if browser:
            if browser.dialogs:
                failures.append("a page opened dialogs, script from the data ran: %s" % browser.dialogs)
            browser.close()
        system.stop_all()


def main():
    global SOURCE
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = ap.parse_args()
    SOURCE = os.path.abspath(args.source)
    if not os.path.exists(os.path.join(args.build, "bin/tidewarden-plant")):
        print("tidewarden-plant is not built: skipped")
        return SKIP
    args.work = tempfile.mkdtemp(prefix="twplantweb.")
    failures = []
    try:
        run(args, failures)
    except Exception as e:  # a step that never happened is a failure with its reason
        failures.append("%s: %s" % (type(e).__name__, e))
    finally:
        if args.keep:
            print("kept", args.work)
        else:
            shutil.rmtree(args.work, ignore_errors=True)
    for f in failures:
        print("FAIL", f)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
