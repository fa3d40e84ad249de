#!/usr/bin/python3
"""An AMQP 0-9-1 client independent of the service's own, for tests to publish, read
and inspect queues on the rig's broker.

    amqp_peer.py [--url URL] [--ca FILE] [--cert FILE --key FILE] COMMAND [options]

The URL (amqp:// or amqps://) comes from --url or else from $AMQP_PEER_URL, which keeps
its password off the command line.

    publish --queue Q [--exchange E] [--content-type T] [--message-id ID] [--persistent] [--header K=V]...
            [--lines]
            body from standard input; confirmed by the broker, and refused when no queue
            takes it, so a test never publishes into the void without noticing; with
            --lines each line of the input is a body of its own, all on one connection
    get --queue Q [--requeue]      one message, acknowledged (or handed back with --requeue)
    declare --queue Q [--durable]
    purge --queue Q                prints the number of messages removed
    delete --queue Q
    inspect --queue Q              exists=, messages=, consumers=
    browse --queue Q               every message of the queue, none taken: each as the
                                   KEY=VALUE lines of `get` with body= last, and an empty line

Replies are KEY=VALUE lines; `get` follows them with an empty line and the raw body.
Failures go to standard error with exit status 1.
"""

import argparse
import os
import ssl
import sys
import urllib.parse

import pika
import pika.exceptions


def connection_parameters(args):
    url = urllib.parse.urlsplit(args.url)
    if url.scheme not in ("amqp", "amqps"):
        raise ValueError("scheme must be amqp or amqps: " + args.url)
    tls = url.scheme == "amqps"
    vhost = urllib.parse.unquote(url.path[1:]) if len(url.path) > 1 else "/"
    credentials = pika.PlainCredentials(
        urllib.parse.unquote(url.username or "guest"),
        urllib.parse.unquote(url.password or "guest"))
    ssl_options = None
    if tls:
        context = ssl.create_default_context(cafile=args.ca)
        if args.cert:
            context.load_cert_chain(args.cert, args.key)
        ssl_options = pika.SSLOptions(context, server_hostname=url.hostname)
    return pika.ConnectionParameters(
        host=url.hostname, port=url.port or (5671 if tls else 5672), virtual_host=vhost,
        credentials=credentials, ssl_options=ssl_options,
        connection_attempts=1, socket_timeout=10, blocked_connection_timeout=10)


def one_line(value):
    return str(value).replace("\\", "\\\\").replace("\n", "\\n")


def publish(channel, args):
    headers = {}
    for pair in args.header:
        key, _, value = pair.partition("=")
        headers[key] = value
    properties = pika.BasicProperties(
        content_type=args.content_type or None,
        message_id=args.message_id or None,
        delivery_mode=2 if args.persistent else None,
        headers=headers or None)
    channel.confirm_delivery()
    data = sys.stdin.buffer.read()
    bodies = [line for line in data.split(b"\n") if line] if args.lines else [data]
    for body in bodies:
        channel.basic_publish(exchange=args.exchange, routing_key=args.queue,
                              body=body, properties=properties, mandatory=True)


def describe(method, properties):
    lines = [
        "found=1",
        "redelivered=%d" % (1 if method.redelivered else 0),
        "exchange=" + one_line(method.exchange),
        "routing_key=" + one_line(method.routing_key),
        "content_type=" + one_line(properties.content_type or ""),
        "delivery_mode=%d" % (properties.delivery_mode or 0),
    ]
    for key, value in sorted((properties.headers or {}).items()):
        if isinstance(value, bytes):
            value = value.decode("utf-8", "replace")
        lines.append("header." + one_line(key) + "=" + one_line(value))
    return lines


def get(channel, args):
    method, properties, body = channel.basic_get(args.queue, auto_ack=False)
    out = sys.stdout.buffer
    if method is None:
        out.write(b"found=0\n\n")
        return
    if args.requeue:
        channel.basic_nack(method.delivery_tag, requeue=True)
    else:
        channel.basic_ack(method.delivery_tag)
    out.write(("\n".join(describe(method, properties)) + "\n\n").encode("utf-8"))
    out.write(body)


def browse(channel, args):
    # Held unacknowledged until the connection closes, so each is seen once and all of
    # them go back to the queue, in their order.
    out = sys.stdout.buffer
    while True:
        method, properties, body = channel.basic_get(args.queue, auto_ack=False)
        if method is None:
            return
        lines = describe(method, properties)
        lines.append("body=" + one_line(body.decode("utf-8", "replace")))
        out.write(("\n".join(lines) + "\n\n").encode("utf-8"))


def declare(channel, args):
    channel.queue_declare(args.queue, durable=args.durable)


def purge(channel, args):
    print("purged=%d" % channel.queue_purge(args.queue).method.message_count)


def delete(channel, args):
    channel.queue_delete(args.queue)


def inspect(channel, args):
    try:
        state = channel.queue_declare(args.queue, passive=True).method
    except pika.exceptions.ChannelClosedByBroker as closed:
        if closed.reply_code != 404:
            raise
        print("exists=0\nmessages=0\nconsumers=0")
        return
    print("exists=1\nmessages=%d\nconsumers=%d" % (state.message_count, state.consumer_count))


def parse_arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", default=os.environ.get("AMQP_PEER_URL"))
    parser.add_argument("--ca")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    commands = parser.add_subparsers(dest="command", required=True)

    command = commands.add_parser("publish")
    command.set_defaults(run=publish)
    command.add_argument("--queue", required=True)
    command.add_argument("--exchange", default="")
    command.add_argument("--content-type", default="")
    command.add_argument("--message-id", default="")
    command.add_argument("--persistent", action="store_true")
    command.add_argument("--header", action="append", default=[])
    command.add_argument("--lines", action="store_true")

    command = commands.add_parser("get")
    command.set_defaults(run=get)
    command.add_argument("--queue", required=True)
    command.add_argument("--requeue", action="store_true")

    command = commands.add_parser("declare")
    command.set_defaults(run=declare)
    command.add_argument("--queue", required=True)
    command.add_argument("--durable", action="store_true")

    for name, run in (("purge", purge), ("delete", delete), ("inspect", inspect), ("browse", browse)):
        command = commands.add_parser(name)
        command.set_defaults(run=run)
        command.add_argument("--queue", required=True)
    args = parser.parse_args()
    if not args.url:
        parser.error("no URL: give --url or set AMQP_PEER_URL")
    return args


def main():
    args = parse_arguments()
    try:
        connection = pika.BlockingConnection(connection_parameters(args))
        try:
            args.run(connection.channel(), args)
        finally:
            if connection.is_open:
                connection.close()
    except (pika.exceptions.AMQPError, OSError, ValueError) as error:
        sys.exit("amqp_peer %s: %s: %r" % (args.command, type(error).__name__, error))


if __name__ == "__main__":
    main()
