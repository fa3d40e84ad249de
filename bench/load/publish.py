#!/usr/bin/python3
"""Publishes N persistent e-mail requests to a queue with an independent AMQP client and
waits until the broker has confirmed every one.

Each request carries a unique token as its recipient, user<K>@load.test, so a run can
account for every request at the sink.

  publish.py URL QUEUE COUNT [--start K] [--mix [--unknown-every N]]

With --mix, every 10th body is undecodable and every 10th+5 has an unknown template type
(their tokens are bad<K>@load.test and unknown<K>@load.test); with --unknown-every N, the
unknown template type goes to every Nth+5 instead (N a multiple of 10).
"""
import json
import sys

import pika


def request(k, mix, unknown_every=10):
    if mix and k % 10 == 0:
        return b'{"to": "bad%d@load.test", "subject": ' % k  # cut short: undecodable
    kind = "unknown" if mix and k % unknown_every == 5 else "user"
    return json.dumps({
        "to": "%s%d@load.test" % (kind, k),
        "subject": "Confirm your e-mail address",
        "timestamp": "2026-12-15T09:30:00Z",
        "firstName": "Ada", "lastName": "Lovelace", "userName": "ada%d" % k,
        "email": "user%d@load.test" % k, "userType": "student",
        "confirmationLink": "https://velmora.example/confirm?token=%08d" % k,
        "templateType": "newsletter" if kind == "unknown" else "email_confirmation",
    }).encode()


class ConfirmedPublisher:
    """Publishes every body and stops once the broker has confirmed each one.

    Confirms are what make a publish safe: a quorum queue drops the messages it has not yet
    taken in when their channel closes, so closing right after the last publish can lose
    the tail. The bodies go out back to back and the confirms are counted as they come.
    """

    def __init__(self, url, queue, bodies):
        self.queue, self.bodies = queue, bodies
        self.confirmed = [False] * (len(bodies) + 1)  # by delivery tag, from 1
        self.first_open = 1  # the lowest tag not yet confirmed
        self.failure = None
        self.connection = pika.SelectConnection(
            pika.URLParameters(url), on_open_callback=self.on_open,
            on_open_error_callback=self.on_failed, on_close_callback=self.on_closed)

    def run(self):
        self.connection.ioloop.start()
        if self.failure:
            sys.exit("publish.py: %s" % self.failure)

    def on_open(self, connection):
        connection.channel(on_open_callback=self.on_channel)

    def on_channel(self, channel):
        self.channel = channel
        channel.add_on_close_callback(lambda _, reason: self.fail(reason))
        channel.confirm_delivery(self.on_confirm, callback=lambda _: channel.queue_declare(
            self.queue, durable=True, callback=self.on_declared))

    def on_declared(self, _):
        persistent = pika.BasicProperties(delivery_mode=2, content_type="application/json")
        for body in self.bodies:
            self.channel.basic_publish("", self.queue, body, persistent)
        self.close_when_all_confirmed()

    def on_confirm(self, frame):
        if isinstance(frame.method, pika.spec.Basic.Nack):
            self.fail("the broker refused message %d" % frame.method.delivery_tag)
            return
        tag = frame.method.delivery_tag
        for t in range(self.first_open, tag + 1) if frame.method.multiple else (tag,):
            self.confirmed[t] = True
        while self.first_open < len(self.confirmed) and self.confirmed[self.first_open]:
            self.first_open += 1
        self.close_when_all_confirmed()

    def close_when_all_confirmed(self):
        if self.first_open == len(self.confirmed):
            self.connection.close()

    def fail(self, reason):
        if self.failure is None and self.first_open < len(self.confirmed):
            self.failure = reason
        if self.connection.is_open:
            self.connection.close()

    def on_failed(self, _, error):
        self.failure = error
        self.connection.ioloop.stop()

    def on_closed(self, _, reason):
        self.fail(reason)
        self.connection.ioloop.stop()


def main():
    url, queue, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    start = int(sys.argv[sys.argv.index("--start") + 1]) if "--start" in sys.argv else 0
    mix = "--mix" in sys.argv
    every = int(sys.argv[sys.argv.index("--unknown-every") + 1]) if "--unknown-every" in sys.argv else 10
    ConfirmedPublisher(url, queue, [request(k, mix, every) for k in range(start, start + count)]).run()


if __name__ == "__main__":
    main()
