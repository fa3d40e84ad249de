#!/usr/bin/python3
"""Publishes N persistent e-mail requests to a queue with an independent AMQP client.

Each request carries a unique token as its recipient, user<K>@load.test, so a run can
account for every request at the sink.

  publish.py URL QUEUE COUNT [--start K] [--mix]

With --mix, every 10th body is undecodable and every 10th+5 has an unknown template type
(their tokens are bad<K>@load.test and unknown<K>@load.test).
"""
import json
import sys

import pika


def request(k, mix):
    if mix and k % 10 == 0:
        return b'{"to": "bad%d@load.test", "subject": ' % k  # cut short: undecodable
    kind = "unknown" if mix and k % 10 == 5 else "user"
    return json.dumps({
        "to": "%s%d@load.test" % (kind, k),
        "subject": "Confirm your e-mail address",
        "timestamp": "2026-12-15T09:30:00Z",
        "firstName": "Ada", "lastName": "Lovelace", "userName": "ada%d" % k,
        "email": "user%d@load.test" % k, "userType": "student",
        "confirmationLink": "https://velmora.example/confirm?token=%08d" % k,
        "templateType": "newsletter" if kind == "unknown" else "email_confirmation",
    }).encode()


def main():
    url, queue, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    start = int(sys.argv[sys.argv.index("--start") + 1]) if "--start" in sys.argv else 0
    mix = "--mix" in sys.argv
    connection = pika.BlockingConnection(pika.URLParameters(url))
    channel = connection.channel()
    channel.queue_declare(queue=queue, durable=True)
    persistent = pika.BasicProperties(delivery_mode=2, content_type="application/json")
    for k in range(start, start + count):
        channel.basic_publish(exchange="", routing_key=queue, body=request(k, mix), properties=persistent)
    connection.close()


if __name__ == "__main__":
    main()
