#!/usr/bin/python3
# The cloud side of bench/fleet.sh: one MQTT connection (Debian's paho-mqtt) that watches every record
# of every box and commands all boxes in rounds: per box and round an echo (1001, two random bytes,
# answered with the same body) and, half a period later, the motor lock (2, alternately on and off,
# answered with result 1). The commands of a round are spread evenly over the period, as a cloud
# serving a fleet sends them, rather than in one burst that would time this client's own queue.
#
# At the end it prints what was sent and answered once, twice or not at all, the round trip spread,
# the records received per box against what each box's console says it published, and the CPU and
# resident memory of the services and the broker. Exit 1 when an answer was doubled or missing.
#
# Run by bench/fleet.sh with one argument, its JSON configuration (see there).
import json
import os
import random
import re
import statistics
import struct
import sys
import threading
import time

import paho.mqtt.client as mqtt

CMD_LOCK = 2
CMD_ECHO = 1001
ROOT = "zq/ebike/devices/"
TICK = os.sysconf("SC_CLK_TCK")
# What the box's console prints for each record it hands to the link (or stores while offline).
LOGGED = re.compile(r"(tidyData_post|event_post): ([0-9A-F]+)")
LOGGED_BATTERY = re.compile(r"battery [123]: address = ")
RECORD_TOPICS = {"tidy/data/": "tidy", "evt/data/": "event", "battery/data/": "battery"}


def say(text):
    print("fleet: " + text, flush=True)


def cmd_request(cmd, serial, body):
    # version 1, serial, target 0, command, body length, body (little-endian).
    return (struct.pack("<IIBHH", 1, serial, 0, cmd, len(body)) + body).hex().upper()


def cmd_response(cmd, serial, body):
    return (bytes([1, 3, 5, 3]) + struct.pack("<IBHH", serial, 0, cmd, len(body)) + body).hex().upper()


def percentile(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(p * (len(v) - 1) + 0.5))] if v else float("nan")


def read_int(path):
    try:
        with open(path) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def children():
    """Parent pid -> child pids, from one pass over /proc."""
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        out.setdefault(ppid, []).append(int(name))
    return out


def cpu_ticks(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except (OSError, ValueError, IndexError):
        return None


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return None


class Box:
    def __init__(self, entry):
        self.imei = entry["imei"]
        self.dir = entry["dir"]
        self.log = entry["log"]
        self.records = {"tidy": [], "event": [], "battery": 0}
        self.online_at = None
        self.arrived = []  # when each record came

    def sim(self):
        return read_int(self.dir + ".sim.pid")

    def launcher(self):
        return read_int(self.dir + ".launcher.pid")

    def started(self):
        try:
            return os.stat(self.dir + ".launcher.pid").st_mtime
        except OSError:
            return None


class Fleet:
    def __init__(self, cfg):
        self.cfg = cfg
        self.boxes = {b["imei"]: Box(b) for b in cfg["boxes"]}
        self.lock = threading.Lock()
        self.pending = {}  # request id -> [imei, expected payload, sent at, answers, answered at, wrong]
        self.warm = {}  # warm-up id -> imei
        self.subscribed = threading.Event()
        self.client = mqtt.Client(client_id="fleet-cloud-%d" % os.getpid(), clean_session=True)
        self.client.username_pw_set(cfg["user"], cfg["pass"])
        self.client.on_message = self._arrived
        self.client.on_subscribe = lambda *_: self.subscribed.set()
        # Every request of a round goes out, however many are in flight.
        self.client.max_inflight_messages_set(65535)
        self.client.max_queued_messages_set(0)

    def _arrived(self, _client, _userdata, msg):
        now = time.perf_counter()
        topic = msg.topic
        if not topic.startswith(ROOT):
            return
        rest = topic[len(ROOT):]
        imei, _, tail = rest.partition("/")
        box = self.boxes.get(imei)
        if box is None:
            return
        payload = msg.payload.decode("ascii", "replace")
        if tail in RECORD_TOPICS:
            kind = RECORD_TOPICS[tail]
            with self.lock:
                box.arrived.append(now)
                if kind == "battery":
                    box.records["battery"] += 1
                else:
                    box.records[kind].append(payload.upper())
            return
        if not tail.startswith("cmd/response/"):
            return
        rid = tail[len("cmd/response/"):]
        with self.lock:
            if rid in self.warm:
                if box.online_at is None:
                    box.online_at = now
                return
            p = self.pending.get(rid)
            if p is None:
                return
            if payload.upper() != p[1]:
                p[5] += 1
                return
            p[3] += 1
            if p[3] == 1:
                p[4] = now

    def send(self, imei, rid, payload):
        self.client.publish(ROOT + imei + "/cmd/request/" + rid, payload, qos=0)

    def connect(self):
        self.client.connect("127.0.0.1", self.cfg["port"], keepalive=60)
        self.client.loop_start()
        self.client.subscribe(ROOT + "+/#", 0)
        if not self.subscribed.wait(10):
            raise SystemExit("fleet: the broker granted no subscription")

    def wait_online(self, limit_s):
        """Untimed echoes to every box not yet answering, every two seconds, until all answer."""
        serial = 0
        until = time.monotonic() + limit_s
        while time.monotonic() < until:
            with self.lock:
                silent = [b for b in self.boxes.values() if b.online_at is None]
            if not silent:
                return []
            for b in silent:
                if b.started() is None:
                    continue  # its launcher has not started yet
                serial += 1
                rid = "w%d" % serial
                with self.lock:
                    self.warm[rid] = b.imei
                self.send(b.imei, rid, cmd_request(CMD_ECHO, serial, b"\x55\xaa"))
            time.sleep(2)
        with self.lock:
            return [b.imei for b in self.boxes.values() if b.online_at is None]

    def rounds(self, count, period):
        imeis = list(self.boxes)
        rng = random.Random(7)
        serial = 1 << 20
        start = time.perf_counter()
        for r in range(count):
            order = imeis[:]
            rng.shuffle(order)
            for k, imei in enumerate(order):
                for half, cmd in ((0, CMD_ECHO), (1, CMD_LOCK)):
                    at = start + period * (r + (k + half * len(order)) / (2 * len(order)))
                    delay = at - time.perf_counter()
                    if delay > 0:
                        time.sleep(delay)
                    serial += 1
                    if cmd == CMD_ECHO:
                        body = bytes([rng.randrange(256), rng.randrange(256)])
                        answer = cmd_response(cmd, serial, body)
                    else:
                        body = bytes([r % 2, 0])
                        answer = cmd_response(cmd, serial, b"\x01\x00")
                    rid = "f%d" % serial
                    with self.lock:
                        self.pending[rid] = [imei, answer, time.perf_counter(), 0, None, 0]
                    self.send(imei, rid, cmd_request(cmd, serial, body))

    def all_answered(self):
        with self.lock:
            return all(p[3] > 0 for p in self.pending.values())


def sample(fleet, broker_pids):
    """Service pid, its CPU ticks and RSS per box; the broker's CPU ticks and RSS; the time."""
    kids = children()
    boxes = {}
    for imei, b in fleet.boxes.items():
        lp = b.launcher()
        service = (kids.get(lp) or [None])[0] if lp else None
        boxes[imei] = (service, cpu_ticks(service) if service else None, rss_kib(service) if service else None)
    sims = [cpu_ticks(b.sim()) for b in fleet.boxes.values() if b.sim()]
    ticks = [cpu_ticks(p) for p in broker_pids]
    rss = [rss_kib(p) for p in broker_pids]
    return {"t": time.monotonic(), "boxes": boxes, "broker_ticks": sum(t or 0 for t in ticks),
            "broker_rss": sum(r or 0 for r in rss), "sim_ticks": sum(t or 0 for t in sims),
            "broker_each": list(zip(ticks, rss))}


def process_name(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return "gone"


def logged_records(box):
    try:
        with open(box.log, errors="replace") as f:
            text = f.read()
    except OSError:
        return {"tidy": [], "event": []}, 0
    out = {"tidy": [], "event": []}
    for kind, hexa in LOGGED.findall(text):
        out["tidy" if kind == "tidyData_post" else "event"].append(hexa)
    return out, len(LOGGED_BATTERY.findall(text))


def spread(values, fmt="%.1f"):
    if not values:
        return "none"
    return ("median " + fmt + ", min " + fmt + ", max " + fmt) % (statistics.median(values), min(values), max(values))


def main():
    with open(sys.argv[1]) as f:
        cfg = json.load(f)
    scale = float(cfg["scale"])
    fleet = Fleet(cfg)
    fleet.connect()
    open(cfg["ready_file"], "w").close()

    # Boxes start meanwhile; each gets warm-up echoes once its launcher runs.
    t_start = time.perf_counter()
    silent = fleet.wait_online(cfg["online_s"])
    online_at = [b.online_at for b in fleet.boxes.values() if b.online_at is not None]
    if online_at:
        say("%d of %d boxes online, the last %.1f s after the cloud side subscribed" %
            (len(online_at), len(fleet.boxes), max(online_at) - t_start))
    if silent:
        say("%d boxes never answered the warm-up echo: %s" % (len(silent), " ".join(silent[:10])))

    broker_pids = []
    try:
        with open(cfg["broker_pids"]) as f:
            broker_pids = [int(x) for x in f.read().split()]
    except (OSError, ValueError):
        say("no broker pids in %s: no broker figures" % cfg["broker_pids"])

    before = sample(fleet, broker_pids)
    fleet.rounds(cfg["rounds"], cfg["period_s"])
    sent_done = time.monotonic()
    # The last answers; then a while longer, so that a doubled answer has the time to come.
    while not fleet.all_answered() and time.monotonic() - sent_done < cfg["answer_s"]:
        time.sleep(0.2)
    time.sleep(cfg["double_s"])
    after = sample(fleet, broker_pids)

    # What each box says it published so far; every one of those is on its way or here already.
    logged = {imei: logged_records(b) for imei, b in fleet.boxes.items()}
    snapshot = time.time()
    snapshot_perf = time.perf_counter()
    time.sleep(cfg["double_s"])
    fleet.client.disconnect()
    fleet.client.loop_stop()

    with fleet.lock:
        pending = list(fleet.pending.values())
    sent = len(pending)
    once = sum(1 for p in pending if p[3] == 1)
    twice = sum(1 for p in pending if p[3] > 1)
    missing = sum(1 for p in pending if p[3] == 0)
    wrong = sum(1 for p in pending if p[5] > 0)
    rtt = [(p[4] - p[2]) * 1000 for p in pending if p[4] is not None]
    p50, p99 = percentile(rtt, 0.5), percentile(rtt, 0.99)
    n = len(fleet.boxes)
    say("%d boxes, broker %s, time scale %g, %d rounds of %g s (an echo and a lock to every box a round)" %
        (n, cfg["kind"], scale, cfg["rounds"], cfg["period_s"]))
    say("commands: sent %d, answered once %d, twice %d, missing %d (wrong answers %d)" %
        (sent, once, twice, missing, wrong))
    if missing:
        lost = {}
        for p in pending:
            if p[3] == 0:
                lost[p[0]] = lost.get(p[0], 0) + 1
        worst = sorted(lost.items(), key=lambda kv: -kv[1])[:5]
        say("  missing most on: " + ", ".join("%s %d" % kv for kv in worst))
    say("round trip: p50 %.1f ms, p90 %.1f ms, p99 %.1f ms, max %.1f ms" %
        (p50, percentile(rtt, 0.9), p99, max(rtt) if rtt else float("nan")))

    # Records: received against logged, per box per device hour since its launcher started.
    got_h, logged_h, lost_records, extra_records, dup_records = [], [], 0, 0, 0
    for imei, b in fleet.boxes.items():
        t0 = b.started()
        if t0 is None:
            continue
        hours = (snapshot - t0) * scale / 3600.0
        (log, log_battery) = logged[imei]
        with fleet.lock:
            got = {k: list(v) for k, v in b.records.items() if k != "battery"}
            got_battery = b.records["battery"]
        for kind in ("tidy", "event"):
            have = {}
            for h in got[kind]:
                have[h] = have.get(h, 0) + 1
            dup_records += sum(c - 1 for c in have.values() if c > 1)
            for h in log[kind]:
                if have.get(h, 0) > 0:
                    have[h] -= 1
                else:
                    lost_records += 1
        extra_records += max(0, got_battery - log_battery)
        lost_records += max(0, log_battery - got_battery)
        with fleet.lock:
            n_got = sum(1 for t in b.arrived if t <= snapshot_perf)
        n_log = len(log["tidy"]) + len(log["event"]) + log_battery
        if hours > 0:
            got_h.append(n_got / hours)
            logged_h.append(n_log / hours)
    say("records per box per device hour: received %s; logged by the box %s" % (spread(got_h), spread(logged_h)))
    say("records logged: %d; of those never received %d; received twice %d" %
        (sum(len(l["tidy"]) + len(l["event"]) + nb for l, nb in logged.values()), lost_records, dup_records))

    # CPU per device hour and RSS of each service over the rounds; the broker's over the same stretch.
    span = after["t"] - before["t"]
    dev_hours = span * scale / 3600.0
    cpu, rss, restarted = [], [], 0
    for imei in fleet.boxes:
        s0, c0, _ = before["boxes"][imei]
        s1, c1, r1 = after["boxes"][imei]
        if s0 is None or s1 != s0 or c0 is None or c1 is None:
            restarted += 1
            continue
        cpu.append((c1 - c0) / TICK / dev_hours)
        if r1:
            rss.append(r1 / 1024.0)
    say("service CPU s per device hour: %s (%.2f %% of a core per box)%s" %
        (spread(cpu, "%.2f"), (statistics.median(cpu) * dev_hours / span * 100) if cpu else float("nan"),
         ", %d boxes not measured (service restarted or gone)" % restarted if restarted else ""))
    say("service RSS MiB: %s" % spread(rss))
    say("the simulators (the boxes' world, not the box): %.2f %% of a core per box" %
        ((after["sim_ticks"] - before["sim_ticks"]) / TICK / span * 100 / max(1, n)))
    say("broker: %.1f %% of a core, RSS %.1f MiB (%d processes)" %
        ((after["broker_ticks"] - before["broker_ticks"]) / TICK / span * 100, after["broker_rss"] / 1024.0,
         len(broker_pids)))
    if len(broker_pids) > 1:
        # A cluster: each node and the balancer on its own (a process gone meanwhile shows none).
        each = []
        for pid, (t0, _), (t1, r1) in zip(broker_pids, before["broker_each"], after["broker_each"]):
            cpu_pct = (t1 - t0) / TICK / span * 100 if t0 is not None and t1 is not None else float("nan")
            each.append("%s %d %.1f %%, %.1f MiB" % (process_name(pid), pid, cpu_pct, (r1 or 0) / 1024.0))
        say("  broker processes: " + "; ".join(each))
    if cfg.get("json"):
        with open(cfg["json"], "w") as f:
            json.dump({"boxes": n, "kind": cfg["kind"], "sent": sent, "once": once, "twice": twice,
                       "missing": missing, "wrong": wrong, "p50_ms": p50, "p99_ms": p99,
                       "cpu_s_per_device_hour": statistics.median(cpu) if cpu else None,
                       "rss_mib": statistics.median(rss) if rss else None,
                       "broker_cpu_pct": (after["broker_ticks"] - before["broker_ticks"]) / TICK / span * 100,
                       "broker_rss_mib": after["broker_rss"] / 1024.0,
                       "records_lost": lost_records, "records_doubled": dup_records}, f)
    print("fleet: %d boxes, broker %s: sent %d, once %d, twice %d, missing %d, p50 %.1f ms, p99 %.1f ms" %
          (n, cfg["kind"], sent, once, twice, missing, p50, p99), flush=True)
    return 1 if twice or missing else 0


if __name__ == "__main__":
    sys.exit(main())
