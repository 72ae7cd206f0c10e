#!/usr/bin/python3
"""Clients that try to get round quennet serve's doors, run as another user or in another
network namespace by the serve tests.

  hostile_client.py send-close HOST PORT COUNT
      COUNT times: connect, send a write of coil 0 of unit 1 (on), close at once.
  hostile_client.py hold HOST PORT COUNT
      COUNT connections, each from its own loopback address 127.0.1.N, kept open; prints
      "held N" (those the server did not close at once) and waits for standard input to end.
  hostile_client.py from-port HOST PORT SOURCE_PORT
      one connection from SOURCE_PORT, a read of unit 1's coils; prints "answered" or "closed".
"""
import socket
import sys
import time

WRITE_COIL_0 = bytes([0, 1, 0, 0, 0, 6, 1, 5, 0, 0, 0xFF, 0])
READ_COILS = bytes([0, 2, 0, 0, 0, 6, 1, 1, 0, 0, 0, 12])


def family(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


def send_close(host, port, count):
    for _ in range(count):
        with socket.socket(family(host), socket.SOCK_STREAM) as s:
            s.connect((host, port))
            s.sendall(WRITE_COIL_0)


def hold(host, port, count):
    held = []
    for n in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.1.%d" % (n + 1), 0))
        s.connect((host, port))
        held.append(s)
    time.sleep(1)
    alive = 0
    for s in held:
        s.setblocking(False)
        try:
            alive += s.recv(1) != b""
        except BlockingIOError:
            alive += 1
        except OSError:
            pass
    print("held", alive, flush=True)
    sys.stdin.read()


def from_port(host, port, source_port):
    with socket.socket(family(host), socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("", source_port))
        s.settimeout(5)
        s.connect((host, port))
        try:
            s.sendall(READ_COILS)
            answer = s.recv(64)
        except OSError:
            answer = b""
        print("answered" if answer else "closed", flush=True)


mode, host, port, number = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
{"send-close": send_close, "hold": hold, "from-port": from_port}[mode](host, port, number)
