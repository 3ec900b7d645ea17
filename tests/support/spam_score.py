"""Scores test mails with SpamAssassin's local tests (spamassassin -t -L, the rules Debian
packages) beside the same fields composed by Python's email package (policy default): From,
To, CC, Subject, Date, X-mailer, a Message-ID of the sender's domain, the text and the
attachments with the same file names and type, read from the mail itself. For each file named on
the command line it prints "mail N <our score> <Python's score>", then the rules that fired for
each, "ours: ..." and "python: ...".
"""

import os
import re
import subprocess
import sys
import tempfile
from email import policy
from email.message import EmailMessage
from email.parser import BytesParser
from email.utils import make_msgid


def twin(data):
    ours = BytesParser(policy=policy.default).parsebytes(data)
    msg = EmailMessage()
    for field in ("From", "To", "Cc", "Subject", "Date", "X-mailer"):
        value = ours.get(field)
        if value is not None:
            msg[field] = str(value)
    sender = ours["From"].addresses[0].addr_spec
    msg["Message-ID"] = make_msgid(domain=sender.rsplit("@", 1)[-1])
    for part in ours.walk():
        if part.is_multipart():
            continue
        name = part.get_filename()
        if name is None:
            msg.set_content(part.get_content())
        else:
            msg.add_attachment(part.get_payload(decode=True), maintype=part.get_content_maintype(),
                               subtype=part.get_content_subtype(), filename=name)
    return msg.as_bytes(policy=policy.SMTP)


def start(path, home):
    with open(path, "rb") as f:
        return subprocess.Popen(["spamassassin", "-t", "-L", "-x"], stdin=f, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=dict(os.environ, HOME=home))


def score(process):
    out = process.communicate(timeout=120)[0].decode("utf-8", "replace")
    found = re.search(r"^X-Spam-Status: \w+, score=(-?[0-9.]+)", out, re.M)
    rules = re.search(r"^X-Spam-Status:.*?tests=(.*?)(?:autolearn|version)", out, re.M | re.S)
    names = re.sub(r"\s+", "", rules.group(1)) if rules else ""
    return (float(found.group(1)) if found else float("nan")), names


def main():
    with tempfile.TemporaryDirectory() as home:
        jobs = []
        for index, path in enumerate(sys.argv[1:]):
            with open(path, "rb") as f:
                composed = twin(f.read())
            twin_path = os.path.join(home, "twin%d.eml" % index)
            with open(twin_path, "wb") as f:
                f.write(composed)
            jobs.append((start(path, home), start(twin_path, home)))
        for index, (ours, python) in enumerate(jobs):
            (our_score, our_rules), (py_score, py_rules) = score(ours), score(python)
            print("mail %d %s %s" % (index, our_score, py_score))
            print("ours: " + our_rules)
            print("python: " + py_rules)


if __name__ == "__main__":
    main()
