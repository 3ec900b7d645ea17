"""Reads mails the way a receiving program does: Python's email package with the default
policy. For each file named on the command line it prints "message N", then one line per
finding, "<key> <value as hex of its UTF-8 bytes>" (of the bytes themselves for a part and an
attachment); tests/support/mail_reader.cpp reads that.
"""

import sys
from email import policy
from email.parser import BytesParser


def report(index, data):
    lines = ["message %d" % index]

    def put(key, value):
        raw = value.encode("utf-8", "surrogateescape")
        lines.append("%s %s" % (key, raw.hex()))

    def put_bytes(key, raw):
        lines.append("%s %s" % (key, raw.hex()))

    try:
        msg = BytesParser(policy=policy.default).parsebytes(data)
        for part in msg.walk():
            for defect in part.defects:
                put("defect", "%s: %s" % (type(defect).__name__, defect))
            for name, value in part.items():
                for defect in getattr(value, "defects", ()):
                    put("defect", "%s: %s: %s" % (name, type(defect).__name__, defect))
        put("subject", str(msg.get("subject", "")))
        put("x-mailer", str(msg.get("x-mailer", "")))
        put("message-id", str(msg.get("message-id", "")))
        for field in ("from", "to", "cc"):
            header = msg.get(field)
            for address in (header.addresses if header is not None else ()):
                put(field + "-name", address.display_name)
                put(field + "-address", address.addr_spec)
        for part in msg.walk():
            if part.is_multipart():
                continue
            # Each leaf part: its header fields decoded, then its decoded bytes.
            fields = "".join("%s: %s\n" % (name, value) for name, value in part.items())
            put_bytes("part", fields.encode("utf-8", "surrogateescape") + b"\n" +
                      (part.get_payload(decode=True) or b""))
            name = part.get_filename()
            if name is not None:
                put("filename", name)
                put("description", str(part.get("content-description", "")))
                put_bytes("attachment", part.get_payload(decode=True) or b"")
            elif part.get_content_type() == "text/plain":
                put("charset", part.get_content_charset() or "")
                put("body", part.get_content())
    except Exception as error:  # reported, so the test names what failed
        put("error", "%s: %s" % (type(error).__name__, error))
    return lines


def main():
    out = []
    for index, path in enumerate(sys.argv[1:]):
        with open(path, "rb") as f:
            out.extend(report(index, f.read()))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
