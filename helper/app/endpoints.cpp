// Every endpoint of the helper, registered behind its guards by HttpApp.
#include "helper/app/helper_main.hpp"
#include "helper/app/status.hpp"
#include "helper/encbox/combined.hpp"
#include "helper/encbox/endpoints.hpp"
#include "helper/pdfsign/batch.hpp"
#include "helper/pdfsign/endpoint.hpp"
#include "helper/pdfsign/verify_endpoint.hpp"
#include "helper/token/endpoints.hpp"

namespace quelvar::core {

// Each call builds a new map, so a caller may keep only part of it, as helper_app() in
// fuzz/fuzz_support.hpp does. That code looks paths up with at(), which throws std::out_of_range
// for a missing key, so a path renamed here must be renamed there too.
std::map<std::string, Handler> all_endpoint_handlers() {
  // Keys must differ: std::map keeps the first of two equal keys and silently drops the other.
  return {
      {"/status", status},
      {"/shutdown", shutdown_endpoint},
      {"/slots", token::slots_endpoint},
      {"/certs", token::certs_endpoint},
      {"/sign-challenge", token::sign_challenge_endpoint},
      {"/sign-pdf", pdfsign::sign_pdf_endpoint},
      {"/sign-pdf-batch", pdfsign::sign_pdf_batch_endpoint},
      {"/encrypt", encbox::encrypt_endpoint},
      {"/decrypt", encbox::decrypt_endpoint},
      {"/sign-and-encrypt", encbox::sign_and_encrypt_endpoint},
      {"/decrypt-sign-encrypt", encbox::decrypt_sign_encrypt_endpoint},
      // The signature report of any PDF.
      {"/verify-pdf", pdfsign::verify_pdf_endpoint},
  };
}

}  // namespace quelvar::core
