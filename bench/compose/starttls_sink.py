#!/usr/bin/python3
"""SMTP sink for the end-to-end bench's STARTTLS mode, on aiosmtpd (Debian's python3-aiosmtpd):
listens on 127.0.0.1:<port>, offers STARTTLS with the given certificate and key and refuses
every command but EHLO/HELO, NOOP, QUIT and STARTTLS before it (so a client that stayed in
plain text fails instead of being measured), takes mail of any size and discards it. Runs until
SIGTERM or SIGINT.

  /usr/bin/python3 bench/compose/starttls_sink.py <port> <cert.pem> <key.pem>
"""

import signal
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP


class Discard:
    async def handle_DATA(self, server, session, envelope):
        envelope.content = envelope.original_content = None
        return '250 2.0.0 OK discarded'


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    port, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    # Base64 lines are short, but the other tools' lines must not hit the 1001-byte default.
    SMTP.line_length_limit = 1 << 20
    controller = Controller(Discard(), hostname='127.0.0.1', port=port, tls_context=context,
                            require_starttls=True, data_size_limit=None)
    stopped = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stopped.set())
    controller.start()
    try:
        stopped.wait()
    finally:
        controller.stop()


if __name__ == '__main__':
    main()
