#!/usr/bin/python3
"""A DNS server for tests that answers every query a fixed time after it arrived, and
records how many queries were waiting for their answer at once.

  slow_dns.py ADDRESS PORT DELAY_SECONDS STATS_FILE NAME=IPV4 ...

Each NAME answers A queries with its IPV4 address and other types with no records; any
other name is NXDOMAIN. UDP only: the answers are far too small to be truncated.

STATS_FILE is written (whole, by rename) once the socket is bound and after every answer,
as JSON: {"a_queries": n, "other_queries": n, "most_a_waiting": n}.
"""
import heapq
import json
import os
import select
import socket
import struct
import sys
import time

TYPE_A = 1
FLAG_RESPONSE = 0x8000
FLAG_AUTHORITATIVE = 0x0400
FLAG_RECURSION_DESIRED = 0x0100
FLAG_RECURSION_AVAILABLE = 0x0080
RCODE_NXDOMAIN = 3


def parse_question(packet):
    """(id, flags, lower-case name, type, the question section's bytes)."""
    ident, flags = struct.unpack("!HH", packet[:4])
    labels = []
    pos = 12
    while packet[pos] != 0:
        length = packet[pos]
        labels.append(packet[pos + 1:pos + 1 + length].decode("ascii").lower())
        pos += 1 + length
    qtype = struct.unpack("!H", packet[pos + 1:pos + 3])[0]
    return ident, flags, ".".join(labels), qtype, packet[12:pos + 5]


def build_answer(ident, flags, name, qtype, question, names):
    address = names.get(name)
    records = b""
    if address is not None and qtype == TYPE_A:
        # The name as a pointer to the question's, class IN, a minute's TTL.
        records = b"\xc0\x0c" + struct.pack("!HHIH", TYPE_A, 1, 60, 4) + socket.inet_aton(address)
    answer_flags = (FLAG_RESPONSE | FLAG_AUTHORITATIVE | FLAG_RECURSION_AVAILABLE
                    | (flags & FLAG_RECURSION_DESIRED) | (0 if address is not None else RCODE_NXDOMAIN))
    header = struct.pack("!HHHHHH", ident, answer_flags, 1, 1 if records else 0, 0, 0)
    return header + question + records


def write_stats(path, stats):
    temporary = path + ".tmp"
    with open(temporary, "w") as out:
        json.dump(stats, out)
    os.replace(temporary, path)


def main():
    address, port, delay, stats_path = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
    names = dict(entry.lower().split("=", 1) for entry in sys.argv[5:])
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, port))
    stats = {"a_queries": 0, "other_queries": 0, "most_a_waiting": 0}
    write_stats(stats_path, stats)

    due = []  # (time to answer, sequence, answer, client, is an A query)
    sequence = 0
    a_waiting = 0
    while True:
        timeout = max(0.0, due[0][0] - time.monotonic()) if due else None
        readable, _, _ = select.select([sock], [], [], timeout)
        if readable:
            packet, client = sock.recvfrom(4096)
            try:
                ident, flags, name, qtype, question = parse_question(packet)
            except (IndexError, struct.error, UnicodeDecodeError):
                continue
            is_a = qtype == TYPE_A
            if is_a:
                stats["a_queries"] += 1
                a_waiting += 1
                stats["most_a_waiting"] = max(stats["most_a_waiting"], a_waiting)
            else:
                stats["other_queries"] += 1
            answer = build_answer(ident, flags, name, qtype, question, names)
            sequence += 1
            heapq.heappush(due, (time.monotonic() + delay, sequence, answer, client, is_a))
        while due and due[0][0] <= time.monotonic():
            _, _, answer, client, is_a = heapq.heappop(due)
            sock.sendto(answer, client)
            if is_a:
                a_waiting -= 1
            write_stats(stats_path, stats)


if __name__ == "__main__":
    main()
