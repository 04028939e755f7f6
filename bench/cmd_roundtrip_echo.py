#!/usr/bin/python3
# The echo round trip as a cloud client outside the project sees it: Debian's paho-mqtt (Python),
# its own network loop thread, the same request records as bench_cmd_roundtrip. It times command
# 1001 to each box and the same request to the C echo peer in turns and prints the spread of each
# and its ratios to the peer at the median, p99 and p99.9.
# Run by bench/cmd_roundtrip.sh (the environment names the broker, the boxes and the peer).
import os
import struct
import sys
import threading
import time

import paho.mqtt.client as mqtt

CMD_ECHO = 1001
PEER_ID = "echo"  # mosquitto_pub -l answers on one fixed topic
ANSWER_WAIT = 10.0


def request(serial, body):
    # The command request, little-endian: version 1 (u32), serial (u32), target 0, command (u16),
    # body length (u16), body.
    return (struct.pack("<IIBHH", 1, serial, 0, CMD_ECHO, len(body)) + body).hex().upper()


def response(serial, body):
    # The box's answer: the response head 01 03 05 03, serial, target 0, command, length, the body.
    return (bytes([1, 3, 5, 3]) + struct.pack("<IBHH", serial, 0, CMD_ECHO, len(body)) + body).hex().upper()


def percentile(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(p * (len(v) - 1) + 0.5))]


class Cloud:
    def __init__(self, port, user, password):
        self.cond = threading.Condition()
        self.inbox = []
        self.client = mqtt.Client(client_id="bench-py-%d" % os.getpid(), clean_session=True)
        self.client.username_pw_set(user, password)
        self.client.on_message = self._arrived
        self.client.connect("127.0.0.1", port, keepalive=30)
        self.client.loop_start()

    def _arrived(self, _client, _userdata, msg):
        with self.cond:
            self.inbox.append((msg.topic, msg.payload.decode("ascii", "replace").rstrip("\r\n")))
            self.cond.notify_all()

    def subscribe(self, topic):
        result, mid = self.client.subscribe(topic, 0)
        return result == mqtt.MQTT_ERR_SUCCESS

    def ask(self, topic, payload, answer_topic, wait=ANSWER_WAIT):
        with self.cond:
            self.inbox.clear()
        t0 = time.perf_counter()
        self.client.publish(topic, payload, qos=0)
        deadline = t0 + wait
        with self.cond:
            while True:
                for i, (t, p) in enumerate(self.inbox):
                    if t == answer_topic:
                        del self.inbox[i]
                        return p, time.perf_counter() - t0
                left = deadline - time.perf_counter()
                if left <= 0:
                    return None, None
                self.cond.wait(left)


def main():
    port = int(os.environ["BENCH_BROKER_PORT"])
    rounds = int(os.environ.get("BENCH_COUNT", "300"))
    peer = os.environ["BENCH_PEER"]
    boxes = [item.split(":", 1) for item in os.environ["BENCH_BOXES"].split(",") if ":" in item]
    cloud = Cloud(port, os.environ["BENCH_USER"], os.environ["BENCH_PASS"])

    # name, imei, answer topic of an id, expected answer
    targets = [("peer", peer, lambda i: "zq/ebike/devices/%s/cmd/response/%s" % (peer, PEER_ID), True)]
    for name, imei in boxes:
        suffix = "" if name == "box" else "@" + name
        targets.append(("echo" + suffix, imei, lambda i, imei=imei: "zq/ebike/devices/%s/cmd/response/%s" % (imei, i), False))
    for _, imei, answer, _ in targets:
        cloud.subscribe(answer("+"))
    time.sleep(0.5)  # the subscriptions granted

    serial = 1 << 20  # clear of the C client's serials
    times = {t[0]: [] for t in targets}
    failed = 0
    for i in range(rounds + 10):
        for k in range(len(targets)):
            name, imei, answer, is_peer = targets[(i + k) % len(targets)]
            serial += 1
            body = struct.pack("<H", serial & 0xFFFF)
            rid = "p%d" % serial
            req = request(serial, body)
            got, took = cloud.ask("zq/ebike/devices/%s/cmd/request/%s" % (imei, rid), req, answer(rid))
            if i < 10:
                continue  # untimed: connections and caches settle
            if got != (req if is_peer else response(serial, body)):
                failed += 1
                if failed > 5:
                    print("cmd_roundtrip_echo: more than 5 requests without the expected answer", file=sys.stderr)
                    return 1
                continue
            times[name].append(took * 1000.0)

    peer_ms = times["peer"]
    if not peer_ms:
        print("cmd_roundtrip_echo: the peer never answered", file=sys.stderr)
        return 1
    p50, p99, p999 = (percentile(peer_ms, p) for p in (0.5, 0.99, 0.999))
    print("paho-python client, round trip in ms, %d rounds in turns" % rounds)
    print("%-10s %5s %8s %8s %8s %8s %8s %8s %8s" % ("", "n", "p10", "median", "p90", "p99", "p99.9", "/peer50", "/peer99"))
    for name, *_ in targets:
        ms = times[name]
        if not ms:
            print("cmd_roundtrip_echo: no round trip of %s completed" % name, file=sys.stderr)
            return 1
        print("%-10s %5d %8.3f %8.3f %8.3f %8.3f %8.3f %7.2fx %7.2fx" % (
            name, len(ms), percentile(ms, 0.1), percentile(ms, 0.5), percentile(ms, 0.9), percentile(ms, 0.99),
            percentile(ms, 0.999), percentile(ms, 0.5) / p50, percentile(ms, 0.99) / p99))
    if failed:
        print("(%d requests without the expected answer)" % failed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
