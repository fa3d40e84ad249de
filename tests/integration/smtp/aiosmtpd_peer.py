#!/usr/bin/python3
"""A third-party SMTP server for the client's interoperability test.

Listens on 127.0.0.1 and a free port with STARTTLS required and AUTH PLAIN (only over
TLS) for one user, prints "READY <port>", then one JSON line per accepted message:
{"login", "mail_from", "rcpt_tos", "content"} with the content in Base64.

With "strict" it offers neither 8BITMIME nor SMTPUTF8 (aiosmtpd reads the data as ASCII
and answers "500 Error: strict ASCII mode" to any other byte), as a server that knows
only RFC 5321's 7-bit mail.

usage: aiosmtpd_peer.py CERT KEY USER PASSWORD [strict]
"""
import asyncio
import base64
import json
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult


def main():
    cert, key, user, password = sys.argv[1:5]
    strict = sys.argv[5:6] == ["strict"]
    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(cert, key)

    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = mechanism == "PLAIN" and auth_data.login == user.encode() and auth_data.password == password.encode()
        return AuthResult(success=ok, handled=False, auth_data=auth_data)

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            login = session.auth_data.login.decode() if session.auth_data else None
            record = {
                "login": login,
                "mail_from": envelope.mail_from,
                "rcpt_tos": envelope.rcpt_tos,
                "content": base64.b64encode(envelope.original_content).decode(),
            }
            print(json.dumps(record), flush=True)
            return "250 2.0.0 accepted"

    def factory():
        # decode_data=True is what leaves 8BITMIME out of the EHLO reply.
        return SMTP(Handler(), hostname="localhost", tls_context=tls, require_starttls=True,
                    authenticator=authenticate, auth_required=True, auth_require_tls=True,
                    decode_data=strict, enable_SMTPUTF8=False)

    async def serve():
        server = await asyncio.get_running_loop().create_server(factory, "127.0.0.1", 0)
        print("READY", server.sockets[0].getsockname()[1], flush=True)
        await server.serve_forever()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
