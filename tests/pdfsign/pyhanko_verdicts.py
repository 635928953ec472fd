#!/usr/bin/python3
"""The independent validator's verdicts on the signatures of PDF files.

    PYTHONPATH=<pyhanko sources> pyhanko_verdicts.py FILE...

One JSON object per signature and line: the file, the field, whether its
signed bytes are intact and its signature value valid, whether its time-stamp
token is valid (null when it has none), its coverage, the modification level
of what follows it and whether that is within the certification's
permission. No trust is decided (no roots, no fetching). A file the validator
cannot read gives one line with its error.
"""
import json
import sys

from pyhanko.pdf_utils.reader import PdfFileReader
from pyhanko.sign.validation import validate_pdf_signature
from pyhanko_certvalidator import ValidationContext


def name(value):
    return None if value is None else getattr(value, "name", str(value))


def main(paths):
    for path in paths:
        try:
            with open(path, "rb") as f:
                reader = PdfFileReader(f, strict=False)
                for sig in reader.embedded_signatures:
                    out = {"file": path, "field": sig.field_name}
                    try:
                        status = validate_pdf_signature(sig, ValidationContext(allow_fetching=False))
                        ts = status.timestamp_validity
                        out.update(intact=status.intact, valid=status.valid,
                                   timestamp_ok=None if ts is None else bool(ts.intact and ts.valid),
                                   coverage=name(status.coverage),
                                   modification_level=name(status.modification_level),
                                   docmdp_ok=status.docmdp_ok)
                    except Exception as e:  # the validator's refusal is a verdict too
                        out["error"] = type(e).__name__ + ": " + str(e)[:300]
                    print(json.dumps(out), flush=True)
        except Exception as e:
            print(json.dumps({"file": path, "field": None, "error": type(e).__name__ + ": " + str(e)[:300]}),
                  flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
