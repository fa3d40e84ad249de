#!/usr/bin/python3
"""Answers DNS TXT queries for one name while a command runs, then exits with the
command's status.

  txt_name_server.py ADDRESS NAME STRING... -- COMMAND [ARG...]

The server listens on ADDRESS, UDP port 53, and answers TXT queries for NAME (any letter
case, with or without the final dot) with one record of the given character-strings; any
other query gets NXDOMAIN. The command inherits standard input and output.
"""
import socket
import struct
import subprocess
import sys
import threading

TYPE_TXT = 16
FLAG_RESPONSE = 0x8000
FLAG_AUTHORITATIVE = 0x0400
FLAG_RECURSION_DESIRED = 0x0100
FLAG_RECURSION_AVAILABLE = 0x0080
RCODE_NXDOMAIN = 3


def parse_question(packet):
    ident, flags = struct.unpack("!HH", packet[:4])
    labels = []
    pos = 12
    while packet[pos] != 0:
        length = packet[pos]
        labels.append(packet[pos + 1:pos + 1 + length].decode("ascii").lower())
        pos += 1 + length
    qtype = struct.unpack("!H", packet[pos + 1:pos + 3])[0]
    return ident, flags, ".".join(labels), qtype, packet[12:pos + 5]


def answer(packet, name, strings):
    ident, flags, asked, qtype, question = parse_question(packet)
    found = asked == name
    records = b""
    if found and qtype == TYPE_TXT:
        data = b"".join(bytes([len(s)]) + s for s in strings)
        records = b"\xc0\x0c" + struct.pack("!HHIH", TYPE_TXT, 1, 60, len(data)) + data
    answer_flags = (FLAG_RESPONSE | FLAG_AUTHORITATIVE | FLAG_RECURSION_AVAILABLE
                    | (flags & FLAG_RECURSION_DESIRED) | (0 if found else RCODE_NXDOMAIN))
    count = 1 if records else 0
    return struct.pack("!HHHHHH", ident, answer_flags, 1, count, 0, 0) + question + records


def serve(sock, name, strings):
    while True:
        packet, peer = sock.recvfrom(4096)
        try:
            sock.sendto(answer(packet, name, strings), peer)
        except (IndexError, struct.error, UnicodeDecodeError):
            continue


def main():
    split = sys.argv.index("--")
    address, name = sys.argv[1], sys.argv[2].rstrip(".").lower()
    strings = [s.encode("ascii") for s in sys.argv[3:split]]
    if any(len(s) > 255 for s in strings):
        sys.exit("a character-string holds at most 255 bytes")
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, 53))
    threading.Thread(target=serve, args=(sock, name, strings), daemon=True).start()
    return subprocess.run(sys.argv[split + 1:]).returncode


if __name__ == "__main__":
    sys.exit(main())
