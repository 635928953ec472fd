/* add-root-cert.exe <cert.der>: adds a certificate to the local machine's
 * trusted roots (the registry's ROOT system store) and checks that the
 * current user's ROOT store, the one programs read, now lists it. For tests
 * under Wine, whose prefix starts with the host's roots only: a test CA goes
 * in as an administrator would put a company CA in. Exit 0 when listed. */
#include <windows.h>
#include <wincrypt.h>
#include <stdio.h>
#include <stdlib.h>

int wmain(int argc, wchar_t **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: add-root-cert.exe cert.der\n");
    return 2;
  }
  FILE *f = _wfopen(argv[1], L"rb");
  if (!f) {
    fprintf(stderr, "add-root-cert: cannot open the certificate\n");
    return 2;
  }
  static BYTE der[65536];
  size_t len = fread(der, 1, sizeof der, f);
  fclose(f);
  PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der, (DWORD)len);
  if (!cert) {
    fprintf(stderr, "add-root-cert: not a DER certificate (%lu)\n", GetLastError());
    return 2;
  }
  HCERTSTORE machine = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  if (!machine || !CertAddCertificateContextToStore(machine, cert, CERT_STORE_ADD_REPLACE_EXISTING, NULL)) {
    fprintf(stderr, "add-root-cert: cannot add to the machine's ROOT store (%lu)\n", GetLastError());
    return 1;
  }
  CertCloseStore(machine, 0);

  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  PCCERT_CONTEXT found = roots ? CertFindCertificateInStore(roots, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, NULL)
                               : NULL;
  int listed = found != NULL;
  if (found) CertFreeCertificateContext(found);
  if (roots) CertCloseStore(roots, 0);
  CertFreeCertificateContext(cert);
  printf("add-root-cert: %s\n", listed ? "listed in ROOT" : "added, but ROOT does not list it");
  return listed ? 0 : 1;
}
