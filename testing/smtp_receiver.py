#!/usr/bin/python3
"""An SMTP receiver for the tests, on Debian's aiosmtpd.

Each accepted message becomes one file in the spool folder: the envelope
first ("X-Envelope-From:" and one "X-Envelope-To:" per recipient), a blank
line, then the data exactly as received. Every AUTH attempt adds a line to
<spool>/<name>-auth.log. The receiver writes <spool>/<name>.ready once it
listens, and runs until it is killed.
"""

import argparse
import os
import signal
import ssl
import sys
import threading
import uuid

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult


class Handler:
    def __init__(self, spool, name, refused):
        self.spool = spool
        self.name = name
        self.refused = refused

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower() in self.refused:
            return "550 5.1.1 mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        data = envelope.original_content or envelope.content
        if isinstance(data, str):
            data = data.encode("utf-8", "surrogateescape")
        head = "X-Envelope-From: %s\r\n" % envelope.mail_from
        for rcpt in envelope.rcpt_tos:
            head += "X-Envelope-To: %s\r\n" % rcpt
        path = os.path.join(self.spool, "%s-%s.eml" % (self.name, uuid.uuid4().hex))
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(head.encode() + b"\r\n" + data)
        os.rename(tmp, path)  # readers never see half a message
        return "250 Message accepted for delivery"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--spool", required=True)
    p.add_argument("--name", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user")
    p.add_argument("--password")
    p.add_argument("--auth-without-tls", action="store_true")
    p.add_argument("--refuse", action="append", default=[])
    a = p.parse_args()

    auth_log = os.path.join(a.spool, a.name + "-auth.log")
    lock = threading.Lock()

    def authenticator(server, session, envelope, mechanism, auth_data):
        login = auth_data.login.decode("utf-8", "replace")
        ok = login == a.user and auth_data.password.decode("utf-8", "replace") == a.password
        with lock, open(auth_log, "a") as f:
            f.write("%s %s %s\n" % (mechanism, login, "ok" if ok else "refused"))
        # Not "handled": the server then answers 535 itself.
        return AuthResult(success=ok, handled=False)

    kwargs = {}
    if a.cert:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(a.cert, a.key)
        kwargs.update(tls_context=ctx, require_starttls=True)
    if a.user:
        kwargs.update(authenticator=authenticator, auth_required=True,
                      auth_require_tls=not a.auth_without_tls)
    handler = Handler(a.spool, a.name, {r.lower() for r in a.refuse})
    controller = Controller(handler, hostname=a.host, port=a.port, **kwargs)
    controller.start()
    with open(os.path.join(a.spool, a.name + ".ready"), "w") as f:
        f.write(str(os.getpid()))

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait()
    controller.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
