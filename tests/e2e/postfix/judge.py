#!/usr/bin/env python3
"""The offline spam judges, and the reference message they are held against.

  judge.py score FILE MAIL_FROM RCPT_TO
      SpamAssassin (spamassassin -t -L, the installed rules) and the rig's rspamd
      (scripts/rspamd-rig.sh, found through RIG_DIR) on the message in FILE as its sender
      wrote it (the trace fields a delivery put on top, Return-Path, X-Original-To,
      Delivered-To and Received, are left out: on loopback they would make it trusted),
      scanned as an MTA would hand it over: from 192.0.2.10 ("mail.velmora.example"),
      with the envelope given. Prints one JSON object: {"spamassassin": {"score", "rules"}, "rspamd":
      {"score", "rules": {name: score}}}, the rules that fired with a score or a name.

  judge.py reference FROM TO SUBJECT HTML_FILE OUT
      The same HTML, subject and addresses as Python's email package (policy=default)
      makes a message of them, with its own Date and Message-ID, written to OUT.
"""
import email.utils
import json
import os
import re
import subprocess
import sys
from email import policy
from email.message import EmailMessage


TRACE = re.compile(rb"^(Return-Path|X-Original-To|Delivered-To|Received):", re.I)


def as_sent(data):
    """The message without the trace fields at its top."""
    lines = data.split(b"\n")
    i = 0
    while i < len(lines) and TRACE.match(lines[i]):
        i += 1
        while i < len(lines) and lines[i][:1] in (b" ", b"\t"):
            i += 1
    return b"\n".join(lines[i:])


def spamassassin(data):
    out = subprocess.run(["spamassassin", "-t", "-L"], input=data, capture_output=True, check=True).stdout
    header = out.split(b"\n\n", 1)[0].decode("utf-8", "replace")
    status = re.search(r"^X-Spam-Status: (.*(?:\n[ \t].*)*)", header, re.M)
    text = re.sub(r"\s+", " ", status.group(1))
    score = float(re.search(r"score=(-?[0-9.]+)", text).group(1))
    tests = re.search(r"tests=(\S*)", text).group(1)
    return {"score": score, "rules": [t for t in tests.split(",") if t and t != "none"]}


def rspamd(data, mail_from, rcpt_to):
    env = {}
    with open(os.path.join(os.environ["RIG_DIR"], "rspamd", "rspamd.env")) as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            env[key] = value
    out = subprocess.run(["ip", "netns", "exec", env["RIG_RSPAMD_NETNS"], "rspamc", "-h", env["RIG_RSPAMD_ADDRESS"],
                          "-i", "192.0.2.10", "--helo", "mail.velmora.example", "--hostname", "mail.velmora.example",
                          "-F", mail_from, "-r", rcpt_to, "-j", "symbols"],
                         input=data, capture_output=True, check=True,
                         # rspamc crashes under libfaketime (scripts/faketime-check.sh).
                         env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}).stdout
    result = json.loads(out)
    rules = {name: round(symbol["score"], 2) for name, symbol in result["symbols"].items() if symbol["score"]}
    return {"score": round(result["score"], 2), "rules": rules}


def reference(sender, recipient, subject, html_path, out_path):
    message = EmailMessage(policy=policy.default)
    message["From"] = sender
    message["To"] = recipient
    message["Subject"] = subject
    message["Date"] = email.utils.formatdate(localtime=True)
    message["Message-ID"] = email.utils.make_msgid(domain=email.utils.parseaddr(sender)[1].rpartition("@")[2])
    with open(html_path, encoding="utf-8") as f:
        message.set_content(f.read(), subtype="html")
    with open(out_path, "wb") as f:
        f.write(message.as_bytes(policy=policy.SMTP))


def main():
    if sys.argv[1] == "score":
        path, mail_from, rcpt_to = sys.argv[2:5]
        with open(path, "rb") as f:
            data = as_sent(f.read())
        print(json.dumps({"spamassassin": spamassassin(data), "rspamd": rspamd(data, mail_from, rcpt_to)}))
    elif sys.argv[1] == "reference":
        reference(*sys.argv[2:7])
    else:
        sys.exit("usage: judge.py score FILE MAIL_FROM RCPT_TO | reference FROM TO SUBJECT HTML_FILE OUT")


if __name__ == "__main__":
    main()
