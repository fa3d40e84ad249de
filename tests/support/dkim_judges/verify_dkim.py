#!/usr/bin/python3
"""Verifies the topmost DKIM-Signature of a message with python3-dkim, the key record
given on the command line in place of DNS.

  verify_dkim.py NAME TEXT < MESSAGE

NAME is the record's name (selector._domainkey.domain), TEXT its whole text. Exit status 0
when the signature verifies; 1 with the library's account of the failure on stderr.
"""
import io
import logging
import sys

import dkim


def main():
    name = sys.argv[1].rstrip(".").lower().encode("ascii")
    text = sys.argv[2].encode("ascii")
    asked = []

    def dnsfunc(query, timeout=5):
        asked.append(query)
        return text if query.rstrip(b".").lower() == name else None

    account = io.StringIO()
    logger = logging.getLogger("verify_dkim")
    logger.addHandler(logging.StreamHandler(account))
    logger.setLevel(logging.DEBUG)
    message = sys.stdin.buffer.read()
    if dkim.verify(message, logger=logger, dnsfunc=dnsfunc, minkey=2048 if b"k=rsa" in text else 0):
        return 0
    sys.stderr.write("not verified; asked for %r\n%s" % (asked, account.getvalue()))
    return 1


if __name__ == "__main__":
    sys.exit(main())
