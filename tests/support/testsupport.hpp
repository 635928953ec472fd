// Test support for Quelvar: real tokens, a scriptable fake token and the
// helper binary as a child process. Link `quelvar_testsupport` and include
// this header (or the single headers below).
//
//   TempDir, ScopedEnv, read_file, write_file   temp_dir.hpp
//       A folder removed at destruction; an environment variable set for a
//       scope; whole-file I/O; to_base64 / to_hex.
//   run_command, run_checked, find_in_path       command.hpp
//       Run a tool (no shell) and capture its output.
//   CertSpec, IssuedCert, TestCa, issue_cert     test_ca.hpp
//       A per-process test CA (OpenSSL). issue_cert({.cn = "Ana", .serial_number =
//       "CUIT 20123456789", .not_after_days = -1}) gives the DER, PEM files of
//       certificate and key, and the SHA-256 fingerprint in lower-case hex.
//   SoftHsm, SKIP_IF_NO_SOFTHSM()                softhsm.hpp
//       A SoftHSM2 token folder with SOFTHSM2_CONF set while it lives:
//         SoftHsm hsm; auto slot = hsm.add_token("Token A", "123456");
//         hsm.import("Token A", "123456", cert, "01", "Firma");
//       Slot ids are large and arbitrary: use the one add_token returns.
//   FakeModule, Counters                         fake_module.hpp
//       The fake PKCS#11 module (tools/fake_pkcs11) with its JSON configuration
//       (QUELVAR_FAKE_PKCS11_CONFIG set while it lives): tokens, PIN flags,
//       unreadable objects, failure rules; counters() reads how often the
//       module was initialised, sessions opened and closed, logins, signatures.
//   Pkcs11Module, Pkcs11Error                    pkcs11_client.hpp
//       A direct PKCS#11 client (dlopen) to look into a token from a test.
//   Needle, scan_memory, mappings_holding        memory_scan.hpp
//       Look for secrets in another process's memory (/proc/<pid>/mem): which
//       mappings hold them, where, and the bytes around each hit.
//   HelperProcess, port_is_open                  helper_process.hpp
//       Start a binary with extra environment variables and a working folder,
//       wait until it listens on 127.0.0.1:5099, read its output, wait for its
//       exit code, kill it (the destructor does).
//
// Typical helper test:
//   SKIP_IF_NO_SOFTHSM();
//   SoftHsm hsm;
//   hsm.add_token("Token A");
//   hsm.import("Token A", "123456", issue_cert(), "01", "Firma");
//   HelperProcess helper(HELPER_EXE, {{"HELPER_PKCS11_MODULES", SoftHsm::module_path()}});
//   ASSERT_TRUE(helper.wait_until_listening()) << helper.output();
#pragma once

#include "support/command.hpp"
#include "support/fake_module.hpp"
#include "support/helper_process.hpp"
#include "support/memory_scan.hpp"
#include "support/pkcs11_client.hpp"
#include "support/softhsm.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
