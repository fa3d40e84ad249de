#!/usr/bin/python3
"""Abuse for the metrics endpoint while the load bench runs: until killed, waves of 1,000
connections at once (idle, garbage, oversized heads, POSTs, HTTP/0.9, one byte at a time)
and a scrape after each wave. Prints the number of waves, scrapes and refusals at the end.
With --scrape-every S it only scrapes /metrics every S seconds, as Prometheus would.

usage: flood.py PORT [--scrape-every S]
"""
import signal
import socket
import sys
import time

port = int(sys.argv[1])
scrape_every = float(sys.argv[3]) if len(sys.argv) == 4 and sys.argv[2] == "--scrape-every" else None
stats = {"waves": 0, "scrapes": 0, "answers": 0}
running = True


def stop(*_):
    global running
    running = False


signal.signal(signal.SIGTERM, stop)
signal.signal(signal.SIGINT, stop)


def scrape():
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n")
            if s.recv(12).startswith(b"HTTP/1.1 200"):
                stats["scrapes"] += 1
    except OSError:
        pass


if scrape_every is not None:
    while running:
        scrape()
        time.sleep(scrape_every)
    print("scraper: %(scrapes)d scrapes served" % stats, flush=True)
    sys.exit(0)

BAD = [b"POST /metrics HTTP/1.1\r\nHost: a\r\n\r\n", b"GET /metrics\r\n", b"\x16\x03\x01\x00\xa5\x01\r\n",
       b"GET / HTTP/1.1\r\nX: " + b"a" * 9000, b"G"]

while running:
    wave = []
    for i in range(1000):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        wave.append(s)
    time.sleep(0.05)
    for i, s in enumerate(wave):
        if i % 4 == 0:
            continue  # idle: holds a slot until the server's 5 s are up
        try:
            s.send(BAD[i % len(BAD)])
        except OSError:
            pass
    time.sleep(0.2)
    for s in wave:
        try:
            if s.recv(64):
                stats["answers"] += 1
        except OSError:
            pass
        s.close()
    scrape()
    stats["waves"] += 1

print("flood: %(waves)d waves of 1000 connections, %(answers)d refusals read, %(scrapes)d scrapes served" % stats,
      flush=True)
