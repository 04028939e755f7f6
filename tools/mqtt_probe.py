#!/usr/bin/env python3
"""Broker helpers of tools/brokers.sh that need no MQTT library.

  mqtt_probe.py connect PORT ACCOUNTS_FILE TENTHS   exit 0 once 127.0.0.1:PORT accepts an MQTT CONNECT
                                                    of the file's first account (CONNACK 0)
  mqtt_probe.py publish PORT ACCOUNTS_FILE TOPIC PAYLOAD   one QoS 1 message, exit 0 once PUBACKed
  mqtt_probe.py definitions ACCOUNTS_FILE           RabbitMQ definitions (JSON on stdout) giving each
                                                    account its MQTT topic filters as topic permissions

ACCOUNTS_FILE lines: `USER PASS FILTER...`. Passwords are read from the file only, never printed.
"""
import base64
import hashlib
import json
import os
import re
import socket
import struct
import sys
import time


def accounts(path):
    out = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            words = line.split()
            if len(words) >= 2 and not words[0].startswith("#"):
                out.append((words[0], words[1], words[2:]))
    if not out:
        raise SystemExit(f"no account in {path}")
    return out


def utf8(text):
    data = text.encode("utf-8")
    return struct.pack("!H", len(data)) + data


def remaining_length(n):
    out = bytearray()
    while True:
        byte, n = n % 128, n // 128
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def connect_once(port, user, password):
    body = utf8("MQTT") + bytes([4, 0xC2]) + struct.pack("!H", 30)  # 3.1.1, user+pass+clean, keep-alive
    body += utf8("velora-probe-" + os.urandom(4).hex()) + utf8(user) + utf8(password)
    packet = bytes([0x10]) + remaining_length(len(body)) + body
    with socket.create_connection(("127.0.0.1", port), timeout=3) as s:
        s.sendall(packet)
        ack = b""
        while len(ack) < 4:
            chunk = s.recv(4 - len(ack))
            if not chunk:
                return False
            ack += chunk
        ok = ack[0] == 0x20 and ack[3] == 0
        s.sendall(bytes([0xE0, 0]))  # DISCONNECT
        return ok


def read_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise OSError("connection closed")
        data += chunk
    return data


def read_packet(s):
    head = read_exact(s, 1)[0]
    length, shift = 0, 0
    while True:
        byte = read_exact(s, 1)[0]
        length |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return head, read_exact(s, length)


def publish(port, path, topic, payload):
    """One QoS 1 PUBLISH; 0 once PUBACKed."""
    user, password, _ = accounts(path)[0]
    body = utf8("MQTT") + bytes([4, 0xC2]) + struct.pack("!H", 30)
    body += utf8("velora-pub-" + os.urandom(4).hex()) + utf8(user) + utf8(password)
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(bytes([0x10]) + remaining_length(len(body)) + body)
        head, ack = read_packet(s)
        if head != 0x20 or ack[1] != 0:
            print(f"connection refused (CONNACK {ack[1] if len(ack) > 1 else '?'})", file=sys.stderr)
            return 1
        data = payload.encode("utf-8")
        body = utf8(topic) + struct.pack("!H", 1) + data
        s.sendall(bytes([0x32]) + remaining_length(len(body)) + body)
        head, ack = read_packet(s)
        if head != 0x40 or ack[:2] != b"\x00\x01":
            print("no PUBACK", file=sys.stderr)
            return 1
        s.sendall(bytes([0xE0, 0]))
        return 0


def probe(port, path, tenths):
    user, password, _ = accounts(path)[0]
    until = time.monotonic() + tenths / 10
    while True:
        try:
            if connect_once(port, user, password):
                return 0
        except OSError:
            pass
        if time.monotonic() >= until:
            return 1
        time.sleep(0.1)


def filter_regex(mqtt_filter):
    """An MQTT topic filter as a regular expression over AMQP routing keys ('/' -> '.'), matching
    both the routing key of a publish and the binding key of a subscription inside the filter."""
    words = mqtt_filter.split("/")
    out = ""
    for i, word in enumerate(words):
        sep = "" if i == 0 else r"\."
        if word == "#":
            return out + (".*" if i == 0 else r"(\..*)?")
        out += sep + (r"[^.]*" if word == "+" else re.escape(word.replace(".", "/")))
    return out


def password_hash(password):
    salt = os.urandom(4)
    return base64.b64encode(salt + hashlib.sha256(salt + password.encode("utf-8")).digest()).decode()


def definitions(path):
    users, permissions, topic_permissions = [], [], []
    for user, password, filters in accounts(path):
        users.append({"name": user, "password_hash": password_hash(password),
                      "hashing_algorithm": "rabbit_password_hashing_sha256", "tags": []})
        permissions.append({"user": user, "vhost": "/", "configure": ".*", "write": ".*", "read": ".*"})
        allow = [filter_regex(f) for f in filters if not f.startswith("!")]
        deny = [filter_regex(f[1:]) for f in filters if f.startswith("!")]
        refused = "(?!(?:" + "|".join(deny) + ")$)" if deny else ""
        allowed = "^" + refused + "(?:" + "|".join(allow) + ")$" if allow else "^$"
        topic_permissions.append({"user": user, "vhost": "/", "exchange": "amq.topic",
                                  "write": allowed, "read": allowed})
    return {"users": users, "vhosts": [{"name": "/"}], "permissions": permissions,
            "topic_permissions": topic_permissions, "parameters": [], "global_parameters": [],
            "policies": [], "queues": [], "exchanges": [], "bindings": []}


def main(argv):
    if len(argv) == 5 and argv[1] == "connect":
        return probe(int(argv[2]), argv[3], int(argv[4]))
    if len(argv) == 6 and argv[1] == "publish":
        try:
            return publish(int(argv[2]), argv[3], argv[4], argv[5])
        except OSError as e:
            print(f"publish failed: {e}", file=sys.stderr)
            return 1
    if len(argv) == 3 and argv[1] == "definitions":
        json.dump(definitions(argv[2]), sys.stdout, indent=1)
        print()
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
