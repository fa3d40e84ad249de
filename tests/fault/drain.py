#!/usr/bin/python3
"""Takes every message out of a queue and prints the token (recipient) of each, one per line.

  drain.py URL QUEUE
"""
import re
import sys

import pika

TOKEN = re.compile(rb'"to": "([^"]+)"')


def main():
    url, queue = sys.argv[1], sys.argv[2]
    connection = pika.BlockingConnection(pika.URLParameters(url))
    channel = connection.channel()
    while True:
        method, _, body = channel.basic_get(queue=queue, auto_ack=True)
        if method is None:
            break
        match = TOKEN.search(body)
        print(match.group(1).decode() if match else "?" + body[:40].decode(errors="replace"))
    connection.close()


if __name__ == "__main__":
    main()
