// Each failure type of the helper and the one name it goes by, in the log
// line and in a reply's "_debug" alike.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <nlohmann/json.hpp>

#include "helper/common/base64.hpp"
#include "helper/common/error.hpp"
#include "helper/http/http_app.hpp"
#include "helper/encbox/container.hpp"
#include "helper/encbox/format.hpp"
#include "helper/pdfsign/layout.hpp"
#include "helper/pdfsign/pdf/pdf_layer.hpp"
#include "helper/pdfsign/verify.hpp"
#include "helper/token/key_signing.hpp"
#include "helper/token/keyops.hpp"
#include "helper/token/inventory.hpp"
#include "helper/token/messages.hpp"
#include "helper/token/pkcs11.hpp"

namespace {

// E is deduced from the argument, so the lambda's own copy is thrown with that exact type. A
// parameter of type std::exception would slice it, and every row would lose the type being tested.
template <class E>
std::function<void()> raise(E e) {
  return [e] { throw e; };
}

TEST(FailureKind, EveryFailureTypeByName) {
  struct Case {
    // Must leave by throwing something derived from std::exception, the one type the loop catches.
    std::function<void()> fail;
    // The expected name, which need not be the C++ type's own: MechanismRefused is expected as
    // "Pkcs11Error" and std::bad_alloc as "MemoryError".
    const char* kind;
  };
  // Two rows let a library throw: parsing "{" hits the end of input inside an object, and at(1) on
  // an empty string throws std::out_of_range, a std::logic_error, hence "LogicError".
  const Case cases[] = {
      {raise(quelvar::token::Pkcs11Error(CKR_PIN_INCORRECT)), "Pkcs11Error"},
      {raise(quelvar::token::ModuleLoadError("m")), "ModuleLoadError"},
      {raise(quelvar::token::CertDecodeError("m")), "CertDecodeError"},
      {raise(quelvar::token::UserMessageError("m")), "UserMessageError"},
      {raise(quelvar::token::PinError("m")), "PinError"},
      {raise(quelvar::token::KeyMismatchError()), "KeyMismatchError"},
      {raise(quelvar::token::MechanismUnsupportedError("EC-P256")), "MechanismUnsupportedError"},
      {raise(quelvar::token::MechanismRefused(CKR_MECHANISM_INVALID)), "Pkcs11Error"},
      {raise(quelvar::pdfsign::VerifyRefused(quelvar::Reason::pdf_encrypted, "m")), "VerifyRefused"},
      {raise(quelvar::pdf::PdfError("m")), "PdfError"},
      {raise(quelvar::pdf::StampRejected("m")), "StampRejected"},
      {raise(quelvar::pdf::TsaError("m")), "TsaError"},
      {raise(quelvar::pdfsign::AppearanceError("m")), "AppearanceError"},
      {raise(quelvar::encbox::FormatError("m")), "FormatError"},
      {raise(quelvar::encbox::ContainerError("m")), "ContainerError"},
      {raise(quelvar::common::Base64Error("m")), "Base64Error"},
      {raise(quelvar::http::BodyTooLarge()), "BodyTooLarge"},
      {raise(quelvar::http::BodyIncomplete()), "BodyIncomplete"},
      {[] { throw std::bad_alloc(); }, "MemoryError"},
      {[] { nlohmann::json j = nlohmann::json::parse("{"); }, "JSONError"},
      {[] { (void)std::string().at(1); }, "LogicError"},
      {raise(std::runtime_error("m")), "RuntimeError"},
  };
  for (const auto& c : cases) {
    try {
      c.fail();
      // Reached only if the call returned normally; it records a failure without stopping, so the
      // remaining rows still run.
      ADD_FAILURE() << c.kind << " did not fail";
    } catch (const std::exception& e) {
      // Caught as the plain exception every handler sees.
      EXPECT_EQ(quelvar::failure_kind(e), c.kind);
      // The kind, a colon and a space, then what(): the last row gives "RuntimeError: m".
      EXPECT_EQ(quelvar::describe_failure(e), std::string(c.kind) + ": " + e.what());
    }
  }
}

}  // namespace
