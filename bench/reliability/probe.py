#!/usr/bin/python3
"""The well-behaved client of the hostile phase: one /read every INTERVAL_MS
on its keep-alive connection and, every FRESH_EVERY-th time, one more on a
new connection. Prints one JSON line with the count, failures and the median
and 99th percentile latencies in microseconds of each kind.

Blocking sockets in a process of its own: the client's own cost per request
stays small and steady, so its latencies are the daemon's.

    probe.py CONNECTION_ID ADDRESS VALUE_TEXT [SECONDS] [INTERVAL_MS] [FRESH_EVERY]
"""
import json
import socket
import sys
import time

conn_id, address, value_text = sys.argv[1], sys.argv[2], sys.argv[3].encode()
seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 10
interval = (float(sys.argv[5]) if len(sys.argv) > 5 else 5) / 1000
fresh_every = int(sys.argv[6]) if len(sys.argv) > 6 else 5

body = json.dumps({"connection_id": conn_id, "address": address}).encode()
request = b"POST /read HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (
    len(body), body)


def connect():
    s = socket.create_connection(("127.0.0.1", 9600), timeout=5)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def ask(s):
    """Sends the read and returns (status, body, close) of the answer."""
    s.sendall(request)
    got = b""
    while True:
        end = got.find(b"\r\n\r\n")
        if end >= 0:
            head = got[:end].decode("latin1").lower()
            length = 0
            for line in head.split("\r\n")[1:]:
                if line.startswith("content-length:"):
                    length = int(line.split(":", 1)[1])
            if len(got) >= end + 4 + length:
                return int(head[9:12]), got[end + 4:end + 4 + length], "connection: close" in head
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed before the answer")
        got += chunk


kinds = {name: {"us": [], "failed": 0, "errors": []} for name in ("keepAlive", "fresh")}


def timed(kind, run):
    k = kinds[kind]
    t0 = time.perf_counter()
    try:
        status, answer, close = run()
        us = (time.perf_counter() - t0) * 1e6
        if status == 200 and value_text in answer:
            k["us"].append(us)
        else:
            k["failed"] += 1
            if len(k["errors"]) < 3:
                k["errors"].append(f"{status} {answer.decode(errors='replace').strip()}")
        return not close
    except OSError as e:
        k["failed"] += 1
        if len(k["errors"]) < 3:
            k["errors"].append(str(e) or type(e).__name__)
        return False


def fresh():
    with connect() as s:
        return ask(s)


keep = connect()
end = time.monotonic() + seconds
i = 0
while time.monotonic() < end:
    if not timed("keepAlive", lambda: ask(keep)):
        keep.close()
        keep = connect()
    if i % fresh_every == 0:
        timed("fresh", fresh)
    i += 1
    time.sleep(interval)
keep.close()

summary = {}
for name, k in kinds.items():
    us = sorted(k["us"])
    summary[name] = {
        "n": len(us) + k["failed"], "failed": k["failed"], "errors": k["errors"],
        "medianUs": round(us[(len(us) - 1) // 2]) if us else None,
        "p99Us": round(us[int(len(us) * 0.99)]) if us else None,
    }
print(json.dumps(summary))
