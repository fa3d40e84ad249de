#!/usr/bin/env python3
"""Reads one stored message as a receiver's mail program would, with Python's email
package (policy=default), and prints what it decodes, each item followed by a NUL byte:
the Subject, the From display name and address, the To display name and address, the
HTML part's text, and the text part's text (empty when there is none).

Usage: decode_message.py FILE"""
import email
import sys
from email import policy

with open(sys.argv[1], "rb") as f:
    message = email.message_from_bytes(f.read(), policy=policy.default)
sender = message["from"].addresses[0]
recipient = message["to"].addresses[0]
html = message.get_body(("html",))
text = message.get_body(("plain",))
items = [
    str(message["subject"]),
    sender.display_name, sender.addr_spec,
    recipient.display_name, recipient.addr_spec,
    html.get_content() if html is not None else "",
    text.get_content() if text is not None else "",
    ",".join(part.get_content_type() for part in message.walk() if not part.is_multipart()),
]
sys.stdout.buffer.write(b"".join(item.encode("utf-8") + b"\0" for item in items))
