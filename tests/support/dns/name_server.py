#!/usr/bin/python3
"""A DNS server for tests: fixed A and TXT records, each answer sent a set time after its
query arrived, and a count of how many A queries waited for their answer at once.

  name_server.py [--port PORT] [--delay SECONDS] [--stats FILE]
                 [--a NAME=IPV4]... [--txt NAME=STRING]... ADDRESS [-- COMMAND [ARG...]]

It listens on ADDRESS, UDP port PORT (53 unless given). A name given with --a answers A
queries with its IPV4 address; a name given with --txt answers TXT queries with one record
whose character-strings are the STRINGs given for it, in order (write --txt=NAME=STRING,
one argument, for a STRING that starts with a dash). Names match in any letter case, with
or without the final dot. A known name answers other types with no records; any other
name is NXDOMAIN. UDP only: the answers are far too small to be truncated.

With a COMMAND it serves while the command runs (the command inherits standard input and
output) and exits with the command's status; without one it serves until it is killed.

The --stats FILE is written (whole, by rename) once the socket is bound and after every
answer, as JSON: {"a_queries": n, "other_queries": n, "most_a_waiting": n}.
"""
import argparse
import heapq
import json
import os
import select
import socket
import struct
import subprocess
import sys
import threading
import time

TYPE_A = 1
TYPE_TXT = 16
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


def record_data(qtype, name, addresses, texts):
    """The one record's data for the query, or None."""
    if qtype == TYPE_A and name in addresses:
        return socket.inet_aton(addresses[name])
    if qtype == TYPE_TXT and name in texts:
        return b"".join(bytes([len(s)]) + s for s in texts[name])
    return None


def build_answer(ident, flags, name, qtype, question, addresses, texts):
    known = name in addresses or name in texts
    data = record_data(qtype, name, addresses, texts)
    records = b""
    if data is not None:
        # The name as a pointer to the question's, class IN, a minute's TTL.
        records = b"\xc0\x0c" + struct.pack("!HHIH", qtype, 1, 60, len(data)) + data
    answer_flags = (FLAG_RESPONSE | FLAG_AUTHORITATIVE | FLAG_RECURSION_AVAILABLE
                    | (flags & FLAG_RECURSION_DESIRED) | (0 if known else RCODE_NXDOMAIN))
    header = struct.pack("!HHHHHH", ident, answer_flags, 1, 1 if records else 0, 0, 0)
    return header + question + records


def write_stats(path, stats):
    if path is None:
        return
    temporary = path + ".tmp"
    with open(temporary, "w") as out:
        json.dump(stats, out)
    os.replace(temporary, path)


def serve(sock, delay, stats_path, addresses, texts):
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
            answer = build_answer(ident, flags, name, qtype, question, addresses, texts)
            sequence += 1
            heapq.heappush(due, (time.monotonic() + delay, sequence, answer, client, is_a))
        while due and due[0][0] <= time.monotonic():
            _, _, answer, client, is_a = heapq.heappop(due)
            sock.sendto(answer, client)
            if is_a:
                a_waiting -= 1
            write_stats(stats_path, stats)


def name_and_value(text):
    name, separator, value = text.partition("=")
    if not separator or not name:
        raise argparse.ArgumentTypeError("%r is not NAME=VALUE" % text)
    return name.rstrip(".").lower(), value


def main():
    arguments = sys.argv[1:]
    command = []
    if "--" in arguments:
        split = arguments.index("--")
        arguments, command = arguments[:split], arguments[split + 1:]
    parser = argparse.ArgumentParser(description="A DNS server for tests.")
    parser.add_argument("address")
    parser.add_argument("--port", type=int, default=53)
    parser.add_argument("--delay", type=float, default=0.0, help="seconds before each answer")
    parser.add_argument("--stats", help="the JSON file of counts")
    parser.add_argument("--a", type=name_and_value, action="append", default=[], metavar="NAME=IPV4")
    parser.add_argument("--txt", type=name_and_value, action="append", default=[], metavar="NAME=STRING")
    options = parser.parse_args(arguments)

    addresses = dict(options.a)
    texts = {}
    for name, text in options.txt:
        texts.setdefault(name, []).append(text.encode("ascii"))
    if any(len(s) > 255 for strings in texts.values() for s in strings):
        sys.exit("a character-string holds at most 255 bytes")

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((options.address, options.port))
    if not command:
        serve(sock, options.delay, options.stats, addresses, texts)
        return 0
    threading.Thread(target=serve, args=(sock, options.delay, options.stats, addresses, texts), daemon=True).start()
    return subprocess.run(command).returncode


if __name__ == "__main__":
    sys.exit(main())
