#!/usr/bin/python3
"""A real SMTP server for the tests, on aiosmtpd (Debian's python3-aiosmtpd).

Listens on 127.0.0.1 at a free port (port 0), prints "PORT <n>" on stdout once it accepts
connections, and stores each accepted message in --dir as NNNN.eml (the DATA content exactly as
received, dot-stuffing undone) plus NNNN.env, the envelope as lines "MAIL_FROM <addr>",
"RCPT <addr>" (one per recipient), "MAIL_OPTION <opt>" and "LOGIN <user>" (empty without AUTH).
The .env is written last (by rename), so its presence means the message is complete. Failed logins are appended to --dir/auth_failures.log.

Options:
  --dir DIR            where messages go (required)
  --user U --password P  accepted credentials (AUTH offered without TLS)
  --mechs LIST         comma list out of PLAIN,LOGIN,CRAM-MD5,OAUTHBEARER,XOAUTH2 (default the
                       first three)
  --token T            the one bearer token OAUTHBEARER and XOAUTH2 accept (for --user); any
                       other gets the JSON error challenge, then 535
  --require-auth       refuse MAIL before a successful AUTH (530)
  --size N             announce SIZE N and enforce it (0: SIZE without limit)
  --tls-cert F --tls-key K  offer STARTTLS with this certificate chain and key (PEM)
  --implicit-tls       with --tls-cert/--tls-key: TLS from the first byte instead of STARTTLS
  --client-ca F        with --tls-cert/--tls-key: require a client certificate issued by F
  --pipelining         the EHLO reply offers PIPELINING (aiosmtpd reads and answers the commands
                       of a group one after the other)
  --refuse-rcpt ADDR   answer RCPT TO:<ADDR> with 550 5.1.1 (repeatable)
"""

import argparse
import asyncio
import base64
import binascii
import hmac
import os
import secrets
import signal
import sys
import time

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


OAUTH_ERROR = b'{"status":"invalid_token","scope":"https://mail.quenvarox.test/","schemes":"bearer"}'


def parse_oauthbearer(blob):
    """(user, token) out of an RFC 7628 initial response, or None when it is malformed."""
    parts = blob.split(b"\x01")
    if len(parts) < 4 or parts[-1] != b"" or parts[-2] != b"":
        return None
    gs2 = parts[0]
    if not gs2.startswith(b"n,") or not gs2.endswith(b","):
        return None
    authzid = gs2[2:-1]
    user = authzid[2:].replace(b"=2C", b",").replace(b"=3D", b"=") if authzid.startswith(b"a=") else b""
    token = None
    for kv in parts[1:-2]:
        if kv.startswith(b"auth=Bearer "):
            token = kv[len(b"auth=Bearer "):]
        elif not (kv.startswith(b"host=") or kv.startswith(b"port=")):
            return None
    return None if token is None else (user, token)


def parse_xoauth2(blob):
    parts = blob.split(b"\x01")
    if len(parts) != 4 or parts[2:] != [b"", b""]:
        return None
    if not parts[0].startswith(b"user=") or not parts[1].startswith(b"auth=Bearer "):
        return None
    return parts[0][5:], parts[1][len(b"auth=Bearer "):]


class TokenLogins:
    """OAUTHBEARER and XOAUTH2 for one accepted token (self.token, for self.user); any other
    gets the error challenge. Mixed into the handler: aiosmtpd finds auth_* methods there."""

    async def _login(self, server, args, mechanism, parse, dummy):
        if len(args) != 2:
            await server.push("501 5.5.4 initial response required")
            return AuthResult(success=False, handled=True)
        try:
            blob = base64.b64decode(args[1], validate=True)
        except binascii.Error:
            await server.push("501 5.5.2 Can't decode base64")
            return AuthResult(success=False, handled=True)
        parsed = parse(blob)
        if parsed is None:
            self.fail(mechanism, "malformed")
            await server.push("501 5.5.2 malformed initial response")
            return AuthResult(success=False, handled=True)
        user, token = parsed
        if self.token and hmac.compare_digest(token, self.token) and hmac.compare_digest(
                user, self.user):
            return AuthResult(success=True, auth_data=LoginPassword(user, b""))
        answer = await server.challenge_auth(OAUTH_ERROR)
        # The client must answer the challenge with the dummy response before the refusal.
        self.fail(mechanism, user if answer == dummy else "wrong dummy %r" % (answer,))
        await server.push("535 5.7.8 Authentication credentials invalid")
        return AuthResult(success=False, handled=True)

    async def auth_OAUTHBEARER(self, server, args):
        return await self._login(server, args, "OAUTHBEARER", parse_oauthbearer, b"\x01")

    async def auth_XOAUTH2(self, server, args):
        return await self._login(server, args, "XOAUTH2", parse_xoauth2, b"")


class Store(TokenLogins):
    def __init__(self, folder, user, password, token):
        self.folder = folder
        self.token = token.encode("utf-8", "surrogateescape")
        self.user = user.encode("utf-8", "surrogateescape")
        self.password = password.encode("utf-8", "surrogateescape")
        self.count = 0

    def check(self, login, password):
        return hmac.compare_digest(login, self.user) and hmac.compare_digest(password, self.password)

    def fail(self, mechanism, login):
        with open(os.path.join(self.folder, "auth_failures.log"), "a", encoding="utf-8") as f:
            f.write("%s %r\n" % (mechanism, login))

    # --- handler hooks -------------------------------------------------------------------------

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.folder, "%04d" % self.count)
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content)
        login = (session.auth_data.login.decode("utf-8", "surrogateescape")
                 if isinstance(session.auth_data, LoginPassword) else "")
        lines = ["MAIL_FROM " + envelope.mail_from]
        lines += ["RCPT " + r for r in envelope.rcpt_tos]
        lines += ["MAIL_OPTION " + o for o in envelope.mail_options]
        lines += ["LOGIN " + login]
        with open(base + ".env.tmp", "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write("\n".join(lines) + "\n")
        os.rename(base + ".env.tmp", base + ".env")
        return "250 2.0.0 OK stored"

    # RFC 2195; aiosmtpd names the mechanism "CRAM-MD5" from the double underscore.
    async def auth_CRAM__MD5(self, server, args):
        if len(args) != 1:
            await server.push("501 5.5.4 No initial response for CRAM-MD5")
            return AuthResult(success=False, handled=True)
        challenge = ("<%d.%d@quenvarox.test>" % (secrets.randbits(32), int(time.time()))).encode()
        response = await server.challenge_auth(challenge)
        if not isinstance(response, bytes):
            return AuthResult(success=False, handled=True)
        login, _, digest = response.rpartition(b" ")
        expected = hmac.new(self.password, challenge, "md5").hexdigest().encode()
        if hmac.compare_digest(login, self.user) and hmac.compare_digest(digest, expected):
            return AuthResult(success=True, auth_data=LoginPassword(login, b""))
        self.fail("CRAM-MD5", login)
        # handled=False: aiosmtpd then sends its 535 itself.
        return AuthResult(success=False, handled=False)


class Pipelining:
    """Adds PIPELINING to the EHLO reply. The hook replaces aiosmtpd's own last steps of EHLO,
    so it records the client's name as aiosmtpd would."""

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        return responses[:-1] + ["250-PIPELINING", responses[-1]]


class RefuseSome:
    """Refuses the recipients in self.refused; takes the others as aiosmtpd would."""

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.refused:
            return "550 5.1.1 <%s>: Recipient address rejected" % address
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 OK"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--user", default="")
    parser.add_argument("--password", default="")
    parser.add_argument("--mechs", default="PLAIN,LOGIN,CRAM-MD5")
    parser.add_argument("--token", default="")
    parser.add_argument("--require-auth", action="store_true")
    parser.add_argument("--size", type=int, default=None)
    parser.add_argument("--tls-cert", default="")
    parser.add_argument("--tls-key", default="")
    parser.add_argument("--implicit-tls", action="store_true")
    parser.add_argument("--client-ca", default="")
    parser.add_argument("--pipelining", action="store_true")
    parser.add_argument("--refuse-rcpt", action="append", default=[])
    args = parser.parse_args()

    # The hooks are mixed in only when asked for: aiosmtpd looks for them on the handler.
    bases = ((Pipelining,) if args.pipelining else ()) + ((RefuseSome,) if args.refuse_rcpt else ())
    handler_class = type("Handler", bases + (Store,), {}) if bases else Store
    store = handler_class(args.dir, args.user, args.password, args.token)
    store.refused = set(args.refuse_rcpt)

    def authenticator(server, session, envelope, mechanism, auth_data):
        if isinstance(auth_data, LoginPassword) and store.check(auth_data.login, auth_data.password):
            return AuthResult(success=True, auth_data=auth_data)
        store.fail(mechanism, getattr(auth_data, "login", None))
        return AuthResult(success=False, handled=False)

    tls_context = None
    if args.tls_cert:
        import ssl
        tls_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls_context.load_cert_chain(args.tls_cert, args.tls_key)
        if args.client_ca:
            tls_context.verify_mode = ssl.CERT_REQUIRED
            tls_context.load_verify_locations(cafile=args.client_ca)

    wanted = {m.strip().upper() for m in args.mechs.split(",") if m.strip()}
    excluded = [m for m in ("PLAIN", "LOGIN", "CRAM-MD5", "OAUTHBEARER", "XOAUTH2")
                if m not in wanted]


    # Long data lines must reach the handler unchanged (the default limit is 1001 bytes).
    SMTP.line_length_limit = 1 << 20

    def factory():
        kwargs = dict(
            authenticator=authenticator,
            auth_require_tls=False,
            auth_required=args.require_auth,
            auth_exclude_mechanism=excluded,
            hostname="quenvarox.test",
        )
        if args.size is not None:
            kwargs["data_size_limit"] = args.size
        if tls_context is not None and not args.implicit_tls:
            kwargs["tls_context"] = tls_context
        return SMTP(store, **kwargs)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(
        loop.create_server(factory, host="127.0.0.1", port=0,
                           ssl=tls_context if args.implicit_tls else None))
    port = server.sockets[0].getsockname()[1]
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    loop.add_signal_handler(signal.SIGINT, loop.stop)
    print("PORT %d" % port, flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()
        loop.run_until_complete(server.wait_closed())
        loop.close()


if __name__ == "__main__":
    sys.exit(main())
