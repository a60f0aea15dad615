#!/usr/bin/python3
"""Connects COUNT Modbus TCP identifiers (slave ids 1..COUNT on one device
port) through the daemon on one keep-alive HTTP connection.

    pool_connect.py DEVICE_PORT COUNT
"""
import http.client
import json
import sys

port, count = int(sys.argv[1]), int(sys.argv[2])
conn = http.client.HTTPConnection("127.0.0.1", 9600)
for slave in range(1, count + 1):
    body = json.dumps({"protocol": "modbus", "ip": "127.0.0.1", "port": port, "slave_id": slave, "timeout_ms": 60000})
    conn.request("POST", "/connect", body, {"Content-Type": "application/json"})
    answer = json.loads(conn.getresponse().read())
    if answer.get("status") != "connected":
        sys.exit(f"connect {slave}: {answer}")
