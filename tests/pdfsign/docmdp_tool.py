#!/usr/bin/python3
"""Certified documents for the tests, and their DocMDP verdicts, with pyHanko.

  docmdp_tool.py certify IN OUT KEY CERT P FIELD   certifies IN (DocMDP level P,
      an invisible certification) after adding the empty signature field
      FIELD at the page's top left
  docmdp_tool.py verdict PDF CERT                  one line per signature:
      "<field> intact=<bool> docmdp_ok=<bool> level=<modification level>"
"""
import logging
import sys

from pyhanko.pdf_utils.incremental_writer import IncrementalPdfFileWriter
from pyhanko.pdf_utils.reader import PdfFileReader
from pyhanko.sign import fields, signers
from pyhanko.sign.validation import validate_pdf_signature
from pyhanko_certvalidator import ValidationContext
from pyhanko.keys import load_cert_from_pemder


def certify(src, dst, key, cert, level, field):
    with open(src, "rb") as f:
        w = IncrementalPdfFileWriter(f, strict=False)
        fields.append_signature_field(w, fields.SigFieldSpec(field, box=(40, 700, 290, 758)))
        fields.append_signature_field(w, fields.SigFieldSpec("Certificacion", box=(0, 0, 0, 0)))
        signer = signers.SimpleSigner.load(key, cert)
        meta = signers.PdfSignatureMetadata(
            field_name="Certificacion", certify=True, docmdp_permissions=fields.MDPPerm(int(level)))
        with open(dst, "wb") as out:
            signers.sign_pdf(w, meta, signer=signer, output=out)


def verdict(path, cert):
    ctx = ValidationContext(trust_roots=[load_cert_from_pemder(cert)])
    with open(path, "rb") as f:
        r = PdfFileReader(f, strict=False)
        for emb in r.embedded_signatures:
            st = validate_pdf_signature(emb, ctx)
            level = st.modification_level.name if st.modification_level is not None else "NONE"
            print(f"{emb.field_name} intact={st.intact} docmdp_ok={st.docmdp_ok} level={level}")


if __name__ == "__main__":
    # The test certificates lack the non-repudiation key usage that pyHanko's
    # default policy logs about; its verdicts on integrity and DocMDP stand.
    logging.disable(logging.CRITICAL)
    if sys.argv[1] == "certify":
        certify(*sys.argv[2:8])
    else:
        verdict(sys.argv[2], sys.argv[3])
