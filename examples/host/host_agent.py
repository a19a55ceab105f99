#!/usr/bin/env python3
"""Sample host agent: registers on a node's hub and exchanges frames.

usage: host_agent.py HOST:PORT HOST_ID [SECONDS]

It connects (retrying until the node accepts hosts), sends its "register"
line, prints every frame the web application sends down, answers each with
a short line of its own, and leaves after SECONDS (default 20).
"""
import json
import socket
import sys
import time


def main():
    addr, host_id = sys.argv[1], sys.argv[2]
    stay = float(sys.argv[3]) if len(sys.argv) > 3 else 20.0
    h, p = addr.rsplit(":", 1)
    deadline = time.time() + 60
    while True:
        try:
            s = socket.create_connection((h, int(p)), timeout=5)
            s.sendall((json.dumps({"Address": host_id, "Message": {"Action": "register"}}) + "\n").encode())
            # The hub closes connections at once while the node may not work yet.
            s.settimeout(1.0)
            try:
                first = s.recv(65536)
                if first == b"":
                    raise ConnectionError("closed by the node")
            except socket.timeout:
                first = b""
            break
        except OSError:
            s = None
            if time.time() > deadline:
                print("host agent: node hub not reachable", flush=True)
                return 1
            time.sleep(0.5)
    print(f"host agent {host_id}: registered on {addr}", flush=True)
    buf = first
    end = time.time() + stay
    s.settimeout(0.5)
    while time.time() < end:
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            if not line.strip():
                continue
            print(f"host agent {host_id}: received {line.decode(errors='replace')}", flush=True)
            reply = {"Address": host_id, "Message": {"Action": "ack", "Text": "frame received"}}
            s.sendall((json.dumps(reply) + "\n").encode())
        try:
            chunk = s.recv(65536)
            if chunk == b"":
                break
            buf += chunk
        except socket.timeout:
            pass
    s.close()
    print(f"host agent {host_id}: leaving", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
