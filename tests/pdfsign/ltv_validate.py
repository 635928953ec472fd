#!/usr/bin/python3
"""ltv_validate.py PDF ROOT_PEM PROFILE: the independent validator's long-term
profile ("pades" or "pades-lta") on the last signature of PDF, with revocation
data required and no network: the time-stamp's own chain is checked with the
answers the file's DSS carries (the command line would fetch them online).
Prints the validator's summary and exits 0 when the signature is valid."""
import sys

from asn1crypto import crl as asn1_crl, ocsp as asn1_ocsp
from pyhanko.pdf_utils.reader import PdfFileReader
from pyhanko.sign.validation import RevocationInfoValidationType, validate_pdf_ltv_signature
from pyhanko.sign.validation.dss import DocumentSecurityStore
from pyhanko.keys import load_cert_from_pemder

pdf, root, profile = sys.argv[1:4]
with open(pdf, 'rb') as f:
    reader = PdfFileReader(f)
    dss = DocumentSecurityStore.read_dss(reader)
    kwargs = {
        'trust_roots': [load_cert_from_pemder(root)],
        'allow_fetching': False,
        'ocsps': [asn1_ocsp.OCSPResponse.load(r.get_object().data) for r in dss.ocsps],
        'crls': [asn1_crl.CertificateList.load(r.get_object().data) for r in dss.crls],
    }
    kind = {'pades': RevocationInfoValidationType.PADES_LT,
            'pades-lta': RevocationInfoValidationType.PADES_LTA}[profile]
    sig = reader.embedded_regular_signatures[-1]
    try:
        status = validate_pdf_ltv_signature(sig, kind, validation_context_kwargs=kwargs, force_revinfo=True)
    except Exception as e:  # the validator's refusal, said as it says it
        print(f'refused: {type(e).__name__}: {e}')
        sys.exit(1)
    print(status.pretty_print_details())
    print('summary:', status.summary())
    sys.exit(0 if status.bottom_line else 1)
