"""The mail and backup servers of the end-to-end tests, run in the peers' namespace:

    python3 mailpeers.py smtp PORT OUTDIR [--auth USER:PASS] [--no-auth] [--refuse VERB]
    python3 mailpeers.py ftp PORT HOMEDIR USER PASS PASVLOW PASVHIGH

The SMTP server saves each mail's content as OUTDIR/mail-<n>.eml and its envelope and
AUTH outcome as OUTDIR/mail-<n>.txt; --no-auth answers AUTH with 504, --refuse answers
the named step (EHLO, MAIL, RCPT, DATA) with 550. The FTP server stores the files in
HOMEDIR and appends the word after each QUIT to HOMEDIR/../quit.txt. Each writes
OUTDIR/ready (HOMEDIR/../ready) once it listens, and runs until killed."""
import os
import sys
import time


def smtp(argv):
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import SMTP, AuthResult

    port, out = int(argv[0]), argv[1]
    auth = refuse = None
    no_auth = False
    i = 2
    while i < len(argv):
        if argv[i] == "--auth":
            auth = tuple(argv[i + 1].split(":", 1)); i += 2
        elif argv[i] == "--no-auth":
            no_auth = True; i += 1
        elif argv[i] == "--refuse":
            refuse = argv[i + 1]; i += 2
    count = [0]

    def authenticator(server, session, envelope, mechanism, data):
        ok = auth is not None and mechanism == "LOGIN" and (data.login.decode(), data.password.decode()) == auth
        return AuthResult(success=ok)

    class Handler:
        async def handle_EHLO(self, server, session, envelope, hostname, responses):
            session.host_name = hostname
            if refuse == "EHLO":
                return ["550 not you"]
            return responses

        async def handle_MAIL(self, server, session, envelope, address, options):
            if refuse == "MAIL":
                return "550 sender refused"
            envelope.mail_from = address
            return "250 OK"

        async def handle_RCPT(self, server, session, envelope, address, options):
            if refuse == "RCPT":
                return "550 no such user here 250"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            if refuse == "DATA":
                return "554 refused"
            count[0] += 1
            base = os.path.join(out, "mail-%d" % count[0])
            with open(base + ".eml.tmp", "wb") as f:
                f.write(envelope.original_content)
            with open(base + ".txt", "w") as f:
                f.write("helo %s\nfrom %s\nto %s\nauth %s\n" % (
                    session.host_name, envelope.mail_from, " ".join(envelope.rcpt_tos),
                    "ok" if session.authenticated else "none"))
            os.rename(base + ".eml.tmp", base + ".eml")
            return "250 Message accepted for delivery"

    class Controlled(Controller):
        def factory(self):
            kw = dict(auth_require_tls=False)
            if no_auth:
                kw["auth_exclude_mechanism"] = ["LOGIN", "PLAIN"]
            else:
                kw["authenticator"] = authenticator
            return SMTP(self.handler, **kw)

    c = Controlled(Handler(), hostname="0.0.0.0", port=port)
    c.start()
    open(os.path.join(out, "ready"), "w").close()
    while True:
        time.sleep(1)


def ftp(argv):
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer

    port, home, user, password, low, high = int(argv[0]), argv[1], argv[2], argv[3], int(argv[4]), int(argv[5])
    top = os.path.dirname(os.path.abspath(home))
    a = DummyAuthorizer()
    a.add_user(user, password, home, perm="elradfmw")

    class Handler(FTPHandler):
        # The word after QUIT, before the server's own parsing refuses the argument.
        def pre_process_command(self, line, cmd, arg):
            if cmd == "QUIT":
                with open(os.path.join(top, "quit.txt"), "a") as f:
                    f.write((arg or "") + "\n")
            return super().pre_process_command(line, cmd, arg)

    Handler.authorizer = a
    Handler.passive_ports = range(low, high + 1)
    Handler.banner = "ready"
    server = FTPServer(("0.0.0.0", port), Handler)
    open(os.path.join(top, "ready"), "w").close()
    server.serve_forever()


if __name__ == "__main__":
    {"smtp": smtp, "ftp": ftp}[sys.argv[1]](sys.argv[2:])
