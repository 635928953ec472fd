// The inventory against the fake module (order, unreadable objects, slots
// that fail) and against SoftHSM2 tokens made per test (real decoding), and
// the /certs answer built from inventories.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "helper/token/endpoints.hpp"
#include "helper/token/inventory.hpp"
#include "support/testsupport.hpp"
#include "token_env.hpp"

namespace tk = quelvar::token;
namespace ts = quelvar::testsupport;
using nlohmann::json;
using nlohmann::ordered_json;
using quelvar::tokentest::use_modules;

namespace {

// Builds one entry for the fake module's "slots" array. Leaving objects out gives an empty array,
// which stands for a token that is present but holds nothing.
json slot_config(unsigned long id, const std::string& label, const std::string& serial, json objects = json::array()) {
  return {{"id", id}, {"label", label}, {"serial", serial}, {"objects", std::move(objects)}};
}

// Reads the keys in iteration order. An ordered_json iterates in insertion order, so comparing
// this list checks the order in which fields are serialised as well as their names; a plain json
// would hand the keys back sorted.
std::vector<std::string> keys_of(const ordered_json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace

// The module lists its slots as 3, 1, 2 and the inventory must answer 2, 3, 1: slots with
// certificates come first by rising id, and the empty slot goes last although its id is the
// lowest. The diagnostics are not sorted that way and keep the module's order, so index 0 means
// slot 2 in slots but slot 3 in slots_diag.
TEST(Inventory, SlotOrderRepresentativeAndDiagnostics) {
  // Expired three days ago and placed first in its slot, so the test can tell "first certificate"
  // apart from "best certificate".
  ts::IssuedCert expired = ts::issue_cert({.cn = "Vencido", .not_before_days = -400, .not_after_days = -3});
  ts::IssuedCert valid = ts::issue_cert({.cn = "Vigente", .not_after_days = 200});
  ts::IssuedCert other = ts::issue_cert({.cn = "Otro"});
  // Labels, serials and certificate labels carry outer blanks on purpose: PKCS#11 pads token
  // labels and serials to a fixed width, and the inventory has to answer them trimmed. The
  // identifiers are hexadecimal text, so "0aff" is two bytes.
  json slots = json::array({
      slot_config(3, "Token Tres   ", "  SER3  ",
                  {ts::FakeModule::cert_object(expired, "01", "Vieja"), ts::FakeModule::key_object(expired, "01", "k"),
                   ts::FakeModule::cert_object(valid, "02", "  Nueva  "), ts::FakeModule::key_object(valid, "02", "k")}),
      slot_config(1, "Vacío", "SER1"),
      slot_config(2, "Token Dos", "SER2", {ts::FakeModule::cert_object(other, "0aff", "Otro")}),
  });
  ts::FakeModule fake(json{{"slots", slots}});
  use_modules({ts::FakeModule::module_path()});

  // The listing is given no PIN, so everything checked below must come from what a token shows
  // before login.
  tk::inventory inv = tk::list_slots_with_tokens();
  ASSERT_TRUE(inv.ok) << ordered_json(inv).dump();
  ASSERT_EQ(inv.slots.size(), 3u);
  // Slots 2 and 3 hold certificates and are ordered by id; slot 1 holds none and comes after both.
  EXPECT_EQ(inv.slots[0].slot_id, 2u);
  EXPECT_EQ(inv.slots[1].slot_id, 3u);
  EXPECT_EQ(inv.slots[2].slot_id, 1u);
  EXPECT_EQ(inv.dll, ts::FakeModule::module_path());
  EXPECT_EQ(inv.provider, "SafeNet / Thales eToken");

  const tk::slot_entry& three = inv.slots[1];
  EXPECT_EQ(three.label, "Token Tres");
  EXPECT_EQ(three.serial, "SER3");
  ASSERT_EQ(three.certs.size(), 2u);
  EXPECT_EQ(three.certs[0].common_name, "Vencido");  // enumeration order
  EXPECT_EQ(three.cert_der, valid.der);              // the representative
  // The slot's fields describe two different certificates here. cert_der is the one with 200 days
  // left, at index 1, while common_name and fingerprint come from index 0, the expired one. Code
  // that pairs cert_der with common_name would show the wrong holder.
  EXPECT_EQ(three.common_name, "Vencido");
  EXPECT_EQ(three.fingerprint, expired.fingerprint);
  EXPECT_EQ(three.certs[1].cert_label, "Nueva");
  EXPECT_EQ(three.certs[1].cka_id, tk::Bytes{0x02});
  // Each certificate repeats its token's label and slot id, with the label already trimmed, so an
  // entry still makes sense once it is taken out of its slot.
  EXPECT_EQ(three.certs[1].token_label, "Token Tres");
  EXPECT_EQ(three.certs[1].slot_id, 3u);
  EXPECT_EQ(inv.slots[0].certs[0].cka_id, (tk::Bytes{0x0a, 0xff}));
  EXPECT_FALSE(inv.slots[2].has_cert);

  ASSERT_EQ(inv.slots_diag.size(), 3u);  // in slot-list order
  EXPECT_EQ(inv.slots_diag[0].slot_id, 3u);
  EXPECT_EQ(inv.slots_diag[0].n_certs, 2);
  EXPECT_EQ(inv.slots_diag[0].n_private_keys, 0);  // private objects stay hidden without login
  // Four objects are configured in slot 3, two certificates and two private keys. The keys are
  // hidden, so the total is 2 and equals n_certs.
  EXPECT_EQ(inv.slots_diag[0].n_all_objects, 2);

  // The key lists that follow are exact. Adding, dropping or moving a field in the JSON breaks
  // them, even when its value is right.
  ordered_json j = inv;
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"ok", "slots", "dll", "provider", "slots_diag"}));
  EXPECT_EQ(keys_of(j["slots"][0]), (std::vector<std::string>{"slot_id", "label", "serial", "has_cert", "certs",
                                                              "cert_der_b64", "common_name", "fingerprint",
                                                              // the PIN state, after the defined fields
                                                              "pin_state", "pin_count_low", "pin_final_try",
                                                              "pin_locked"}));
  EXPECT_EQ(keys_of(j["slots"][0]["certs"][0]),
            (std::vector<std::string>{"slot_id", "token_label", "cka_id_hex", "cert_label", "common_name", "issuer_cn",
                                      "cuit", "email", "serial_number", "fingerprint", "cert_der_b64", "valid_from",
                                      "valid_to", "expired", "not_yet_valid", "expiring_soon", "days_remaining",
                                      "can_sign", "key_type"}));
  // There is no cert_read_errors key because nothing failed to read in this slot; the key appears
  // once there is a message to show.
  EXPECT_EQ(keys_of(j["slots_diag"][0]),
            (std::vector<std::string>{"slot_id", "label", "n_certs", "n_private_keys", "n_all_objects"}));

  // Read after the listing has returned: no session may stay open, and C_Initialize and C_Finalize
  // must have been called the same number of times.
  auto c = fake.counters();
  EXPECT_EQ(c.open_sessions(), 0);
  EXPECT_EQ(c.initialize, c.finalize);
}

// One slot mixes readable and unreadable certificates, to show that a bad object does not hide the
// good ones after it. The other holds seven bad ones, to show that the messages stop at five while
// the count does not.
TEST(Inventory, UnreadableCertificatesAreDescribedAndCapped) {
  ts::IssuedCert good = ts::issue_cert({.cn = "Legible"});
  json bad = json::array({
      {{"class", "certificate"}, {"id", "01"}, {"value_empty", true}},
      {{"class", "certificate"}, {"id", "02"}, {"value_rv", "CKR_ATTRIBUTE_SENSITIVE"}},
      ts::FakeModule::cert_object(good, "03", "Legible"),
      {{"class", "certificate"}, {"id", "04"}, {"value_b64", "MAMCAQE="}},  // DER, not a certificate
  });
  // Label and identifier that cannot be read: listed with both empty, no message.
  json nameless = ts::FakeModule::cert_object(good, "05", "Sin nombre");
  // Only the label and the identifier fail to read here. CKA_VALUE still gives a valid
  // certificate, so the object stays in the list instead of being dropped.
  nameless["attribute_rv"] = {{"CKA_LABEL", "CKR_DEVICE_ERROR"}, {"CKA_ID", "CKR_ATTRIBUTE_SENSITIVE"}};
  bad.push_back(nameless);
  json seven = json::array();
  // Gives the identifiers 00 to 06, each with an empty value, so all seven would produce the same
  // message.
  for (int i = 0; i < 7; ++i) seven.push_back({{"class", "certificate"}, {"id", "0" + std::to_string(i)}, {"value_empty", true}});
  ts::FakeModule fake(json{{"slots", json::array({slot_config(1, "Mixto", "S1", bad), slot_config(2, "Siete", "S2", seven)})}});
  use_modules({ts::FakeModule::module_path()});

  tk::inventory inv = tk::list_slots_with_tokens();
  ASSERT_TRUE(inv.ok) << ordered_json(inv).dump();
  ASSERT_EQ(inv.slots.size(), 2u);
  // Of the five certificate objects two survive: "Legible" and the one whose label and identifier
  // could not be read.
  ASSERT_EQ(inv.slots[0].certs.size(), 2u);
  EXPECT_EQ(inv.slots[0].certs[0].common_name, "Legible");
  EXPECT_EQ(inv.slots[0].certs[1].cert_label, "");
  EXPECT_TRUE(inv.slots[0].certs[1].cka_id.empty());
  // The slot does contain certificate objects, but has_cert counts decoded ones, and none of the
  // seven decodes.
  EXPECT_FALSE(inv.slots[1].has_cert);

  const tk::slot_diag& mixed = inv.slots_diag[0];
  // n_certs counts the certificate objects found, whether or not they could be decoded: 5 here,
  // against 2 entries in certs.
  EXPECT_EQ(mixed.n_certs, 5);
  // Three bad objects give four messages. Object 01 gives the empty-value one; object 02 gives
  // two, the return code and then the empty-value one, since no bytes came back; object 04 has
  // bytes that do not parse. The object without label and identifier adds none.
  ASSERT_EQ(mixed.cert_read_errors.size(), 4u);
  EXPECT_EQ(mixed.cert_read_errors[0], "CKA_VALUE vacío o ilegible");
  EXPECT_EQ(mixed.cert_read_errors[1], "CKA_VALUE: CKR_ATTRIBUTE_SENSITIVE (0x00000011)");
  EXPECT_EQ(mixed.cert_read_errors[2], "CKA_VALUE vacío o ilegible");
  // Calling rfind with position 0 tests for a prefix. The text after it is the decoder's own
  // wording, so it is left open.
  EXPECT_EQ(mixed.cert_read_errors[3].rfind("parse: CertDecodeError: ", 0), 0u) << mixed.cert_read_errors[3];

  const tk::slot_diag& capped = inv.slots_diag[1];
  // Comparing 7 with the five messages below shows that the cap applies to the messages alone.
  EXPECT_EQ(capped.n_certs, 7);
  EXPECT_EQ(capped.cert_read_errors, std::vector<std::string>(5, "CKA_VALUE vacío o ilegible"));
  EXPECT_EQ(ordered_json(capped).dump().find("cert_read_errors") != std::string::npos, true);
  // A slot_diag with no messages leaves the key out altogether; it does not write an empty array.
  EXPECT_FALSE(ordered_json(tk::slot_diag{}).contains("cert_read_errors"));
}

// A listing that fails returns an inventory with ok false and an error text, and does not throw.
// Each case checks the start of that text, and that no session was left open on the way out.
TEST(Inventory, FailureObjects) {
  ts::TempDir dir;
  const std::string not_a_module = dir.file("not-a-module.so");
  // The file exists and can be read but is no shared library, so the failure comes from loading it
  // and not from a missing path.
  ts::write_file(not_a_module, "plain text");
  struct Case {
    const char* what;
    json config;
    std::vector<std::string> dlls;
    std::string error_prefix;
  };
  const std::string no_token = tk::NO_TOKEN_MESSAGE;
  // When no slot can be opened the answer is the no-token message, the same as with no token at
  // all, and the device error is not shown. When the slot list itself fails, the PKCS#11 code is
  // reported instead.
  const Case cases[] = {
      {"no slot holds a token", {{"slots", {{{"id", 1}, {"token_present", false}}}}}, {ts::FakeModule::module_path()},
       no_token},
      {"every slot fails to open",
       {{"slots", {slot_config(1, "A", "1"), slot_config(2, "B", "2")}},
        {"failures", {{{"fn", "C_OpenSession"}, {"rv", "CKR_DEVICE_ERROR"}}}}},
       {ts::FakeModule::module_path()},
       no_token},
      {"the slot list fails",
       {{"slots", {slot_config(1, "A", "1")}}, {"failures", {{{"fn", "C_GetSlotList"}, {"rv", "CKR_GENERAL_ERROR"}, {"after", 2}}}}},
       {ts::FakeModule::module_path()},
       "Pkcs11Error: CKR_GENERAL_ERROR (0x00000005)"},
      {"the module file is no module", ts::FakeModule::default_config(), {not_a_module}, "ModuleLoadError: "},
  };
  for (const auto& c : cases) {
    // Created inside the loop so that its configuration and its counters belong to this case
    // alone.
    ts::FakeModule fake(c.config);
    use_modules(c.dlls);
    tk::inventory inv = tk::list_slots_with_tokens();
    EXPECT_FALSE(inv.ok) << c.what;
    EXPECT_EQ(inv.error().rfind(c.error_prefix, 0), 0u) << c.what << ": " << inv.error();
    EXPECT_EQ(ordered_json(inv)["ok"], false);
    EXPECT_EQ(fake.counters().open_sessions(), 0) << c.what;
  }

  // No module can be found, but a USB device is reported. That pair leads to the missing-driver
  // answer instead of the no-token one.
  use_modules({quelvar::tokentest::NO_MODULE}, std::string("USB\\VID_0529&PID_0620\\1"));
  tk::inventory none = tk::list_slots_with_tokens();
  // Comparing the dumps checks field order too, so the inventory has to return the very object
  // that missing_driver_error builds.
  EXPECT_EQ(ordered_json(none).dump(), tk::missing_driver_error().dump());
  EXPECT_EQ(none.error(), "Se detectó un token SafeNet / Thales eToken pero falta su driver");

  // With the first availability value false the listing stops at once: the USB device set above no
  // longer influences the answer.
  quelvar::common::set_availability({false, true, true});
  EXPECT_EQ(ordered_json(tk::list_slots_with_tokens()).dump(), R"({"ok":false,"error":"PKCS#11 no instalado"})");
}

TEST(Inventory, SoftHsmTokensWithEveryKindOfCertificate) {
  SKIP_IF_NO_SOFTHSM();
  ts::SoftHsm hsm;
  // The token without certificates is added first, yet the one with certificates must still lead
  // the list.
  const unsigned long empty_slot = hsm.add_token("Sin Certs");
  const unsigned long slot = hsm.add_token("Con Certs");
  // A std::map is walked in key order, so the import order is cuit, dni, encipher, expired,
  // future, no_ku, nonrep, san, and not the order written here.
  std::map<std::string, ts::IssuedCert> certs = {
      {"cuit", ts::issue_cert({.cn = "Ana Firmante", .serial_number = "CUIT 20123456789", .email = "ana@ejemplo.example"})},
      {"dni", ts::issue_cert({.cn = "Beto", .serial_number = "DNI 30111222"})},
      {"expired", ts::issue_cert({.cn = "Vencido", .not_before_days = -400, .not_after_days = -1.0 / 24})},
      {"future", ts::issue_cert({.cn = "Futuro", .not_before_days = 2, .not_after_days = 300})},
      {"encipher", ts::issue_cert({.cn = "Cifrado", .key_usage = {"keyEncipherment"}})},
      {"nonrep", ts::issue_cert({.cn = "NoRepudio", .key_usage = {"nonRepudiation"}})},
      {"no_ku", ts::issue_cert({.cn = "SinUso", .key_usage = {}})},
      {"san", ts::issue_cert({.cn = "Correo", .san_emails = {"primero@ejemplo.example", "segundo@ejemplo.example"}})},
  };
  int n = 0;
  // Identifiers run from 01 to 08. The fixed "0" in front gives two hexadecimal digits up to nine
  // certificates; a tenth would get "010", which has an odd number of digits.
  for (const auto& [name, cert] : certs) hsm.import("Con Certs", "123456", cert, "0" + std::to_string(++n), name);
  use_modules({ts::SoftHsm::module_path()});

  tk::inventory inv = tk::list_slots_with_tokens();
  ASSERT_TRUE(inv.ok) << ordered_json(inv).dump();
  // At least two, not exactly two: SoftHSM2 can also show a slot with a token that has not been
  // initialised.
  ASSERT_GE(inv.slots.size(), 2u);
  const tk::slot_entry& first = inv.slots[0];
  EXPECT_EQ(first.slot_id, slot);
  EXPECT_EQ(first.label, "Con Certs");
  ASSERT_EQ(first.certs.size(), certs.size());
  // Looked up by id because its place among the slots without certificates is not fixed.
  auto second = std::find_if(inv.slots.begin(), inv.slots.end(), [&](const tk::slot_entry& s) { return s.slot_id == empty_slot; });
  ASSERT_NE(second, inv.slots.end());
  EXPECT_FALSE(second->has_cert);
  // A slot without certificates has no value in these fields, which is different from an empty
  // string or empty bytes.
  EXPECT_EQ(second->cert_der, std::nullopt);
  EXPECT_EQ(second->fingerprint, std::nullopt);

  std::map<std::string, tk::cert_info> by_label;
  // The certificates are indexed by label, so the checks do not depend on the order in which
  // SoftHSM2 returns its objects.
  for (const auto& c : first.certs) by_label[c.cert_label] = c;
  // The "CUIT " prefix is removed from the subject's serial number, while a "DNI " prefix, checked
  // below, is kept as part of the value.
  EXPECT_EQ(by_label["cuit"].cuit, "20123456789");
  EXPECT_EQ(by_label["cuit"].email, "ana@ejemplo.example");
  EXPECT_EQ(by_label["cuit"].issuer_cn, ts::TestCa::COMMON_NAME);
  // This is the certificate's own serial number in decimal, not the subject attribute of a similar
  // name that feeds cuit.
  EXPECT_EQ(by_label["cuit"].serial_number, std::to_string(certs["cuit"].serial));
  EXPECT_EQ(by_label["dni"].cuit, "DNI 30111222");
  EXPECT_TRUE(by_label["expired"].expired);
  // The certificate ended one hour ago, about -0.04 days. Rounding down gives -1; rounding towards
  // zero would give 0 and make it look as if it ended today.
  EXPECT_EQ(by_label["expired"].days_remaining, -1);
  // An expired certificate is not also reported as about to expire.
  EXPECT_FALSE(by_label["expired"].expiring_soon);
  EXPECT_TRUE(by_label["future"].not_yet_valid);
  // Key usage decides can_sign: keyEncipherment alone says no, nonRepudiation alone says yes, and
  // a certificate with no key usage counts as able to sign.
  EXPECT_FALSE(by_label["encipher"].can_sign);
  EXPECT_TRUE(by_label["nonrep"].can_sign);
  EXPECT_TRUE(by_label["no_ku"].can_sign);
  // The first of several alternative-name addresses is used when the subject was given none.
  EXPECT_EQ(by_label["san"].email, "primero@ejemplo.example");
  for (const auto& [name, cert] : certs) {
    EXPECT_EQ(by_label[name].fingerprint, cert.fingerprint) << name;
    EXPECT_EQ(by_label[name].cert_der, cert.der) << name;
    EXPECT_EQ(by_label[name].token_label, "Con Certs");
  }
  // Representative: valid, can sign, most days left; name and fingerprint
  // follow the module's first certificate whatever it is.
  tk::cert_info rep = *std::find_if(first.certs.begin(), first.certs.end(),
                                    [&](const tk::cert_info& c) { return c.cert_der == first.cert_der; });
  EXPECT_FALSE(rep.expired);
  EXPECT_TRUE(rep.can_sign);
  EXPECT_EQ(first.common_name, first.certs[0].common_name);
  EXPECT_EQ(first.fingerprint, first.certs[0].fingerprint);

  auto diag = std::find_if(inv.slots_diag.begin(), inv.slots_diag.end(), [&](const tk::slot_diag& d) { return d.slot_id == slot; });
  ASSERT_NE(diag, inv.slots_diag.end());
  EXPECT_EQ(diag->n_certs, static_cast<std::int64_t>(certs.size()));
  // Certificates are objects too, so the total can never be lower than their number; other visible
  // objects may raise it.
  EXPECT_GE(diag->n_all_objects, diag->n_certs);
  EXPECT_TRUE(diag->cert_read_errors.empty());

  // /certs: one flat list with each slot's label and serial.
  ordered_json report = tk::certs_report(tk::list_slots_with_tokens);
  // certs_report receives the listing function and not its result, so that it can call it again
  // when the first list is empty.
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["provider"], "SafeNet / Thales eToken");
  ASSERT_EQ(report["certs"].size(), certs.size());
  for (const auto& c : report["certs"]) {
    EXPECT_EQ(c["token_label"], "Con Certs");
    // The flat list drops the slot level, so the serial is copied into each item. The equal sizes
    // above show that the empty token adds no item.
    EXPECT_EQ(c["token_serial"], first.serial);
  }
  // The diagnostics are attached when the list of certificates is empty, and here it is not.
  EXPECT_FALSE(report.contains("_diag"));
}

// Replaces the listing with scripted inventories, to fix when certs_report asks a second time and
// which of the two answers it reports. A failure or a non-empty first list ends it after one call;
// an empty first list leads to exactly one more.
TEST(CertsReport, OneRetryAfterEmptyingTheCache) {
  // Makes a successful inventory with one slot and n_certs blank certificates. The provider is
  // derived from the dll name, "P-a" or "P-b", so the report reveals which inventory it was built
  // from.
  auto ok_with = [](int n_certs, const std::string& dll) {
    tk::inventory inv;
    inv.ok = true;
    inv.dll = dll;
    inv.provider = "P-" + dll;
    std::vector<tk::cert_info> certs(static_cast<size_t>(n_certs));
    inv.slots.push_back(tk::make_slot_entry(1, "T", "S", certs));
    inv.slots_diag.push_back({1, "T", n_certs, 0, n_certs, {}});
    return inv;
  };
  // In the report the failure's own fields are kept, and an empty certs array and the reason
  // "internal" are put between error and error_code.
  tk::inventory failure;
  failure.failure = {{"ok", false}, {"error", "No anda"}, {"error_code", "X"}};

  struct Case {
    const char* what;
    std::vector<tk::inventory> inventories;
    size_t calls;
    // An empty text means that this case checks just the number of calls.
    std::string expected;
  };
  // When the second attempt fails or is empty as well, the report stays with the first inventory:
  // provider "P-a", dll "a", and ok true even though the retry failed.
  const Case cases[] = {
      {"first fails", {failure}, 1, R"({"ok":false,"error":"No anda","certs":[],"reason":"internal","error_code":"X"})"},
      {"first has certificates", {ok_with(1, "a")}, 1, ""},
      {"second finds them", {ok_with(0, "a"), ok_with(2, "b")}, 2, ""},
      {"second fails", {ok_with(0, "a"), failure}, 2,
       R"({"ok":true,"certs":[],"provider":"P-a","_diag":{"provider":"P-a","dll":"a","slots_diag":)"
       R"([{"slot_id":1,"label":"T","n_certs":0,"n_private_keys":0,"n_all_objects":0}]}})"},
      {"second empty too", {ok_with(0, "a"), ok_with(0, "b")}, 2,
       R"({"ok":true,"certs":[],"provider":"P-a","_diag":{"provider":"P-a","dll":"a","slots_diag":)"
       R"([{"slot_id":1,"label":"T","n_certs":0,"n_private_keys":0,"n_all_objects":0}]}})"},
  };
  for (const auto& c : cases) {
    size_t calls = 0;
    ts::FakeModule fake;  // a token seen: discovery fills the cache
    use_modules({ts::FakeModule::module_path()});
    // The cache must hold a module beforehand; otherwise finding it empty on the second call would
    // prove nothing.
    ASSERT_TRUE(tk::find_dll_with_token().dll && tk::dll_cache_snapshot().dll);
    ordered_json report = tk::certs_report([&] {
      // the retry runs a full discovery: the cache is empty by then
      if (calls == 1) {
        EXPECT_FALSE(tk::dll_cache_snapshot().dll) << c.what;
      }
      // at() throws when the script runs out, so an unexpected extra call is noticed instead of
      // reading past the end.
      return c.inventories.at(calls++);
    });
    EXPECT_EQ(calls, c.calls) << c.what;
    if (!c.expected.empty()) {
      EXPECT_EQ(report.dump(), c.expected) << c.what;
    }
  }
  // Repeats the case where the retry succeeds, this time to look at the content: both certificates
  // and the provider come from the second inventory, and no diagnostics are attached.
  size_t calls = 0;
  const std::vector<tk::inventory> second_finds = {ok_with(0, "a"), ok_with(2, "b")};
  ordered_json report = tk::certs_report([&] { return second_finds.at(calls++); });
  EXPECT_EQ(report["certs"].size(), 2u);
  EXPECT_EQ(report["provider"], "P-b");
  EXPECT_FALSE(report.contains("_diag"));
}

// The PIN state of each token, from its flags and without a PIN: in the
// slot's entry and in every /certs item of that token; the other token
// keeps its own.
TEST(Inventory, PinStateFromTheTokenFlags) {
  ts::IssuedCert a = ts::issue_cert({.cn = "Con Flags"});
  ts::IssuedCert b = ts::issue_cert({.cn = "Sin Flags"});
  struct Case {
    std::vector<std::string> flags;
    std::string state;
    bool count_low, final_try, locked;
  };
  // The state names the most serious flag, in the order locked, final_try, count_low. The booleans
  // follow their own flags independently: the last case is "locked" with final_try still true, and
  // count_low false because that flag is not set.
  const Case cases[] = {
      {{}, "ok", false, false, false},
      {{"CKF_USER_PIN_COUNT_LOW"}, "count_low", true, false, false},
      {{"CKF_USER_PIN_FINAL_TRY", "CKF_USER_PIN_COUNT_LOW"}, "final_try", true, true, false},
      {{"CKF_USER_PIN_LOCKED", "CKF_USER_PIN_FINAL_TRY"}, "locked", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    json flags = {"CKF_RNG", "CKF_LOGIN_REQUIRED", "CKF_USER_PIN_INITIALIZED", "CKF_TOKEN_INITIALIZED"};
    for (const auto& f : c.flags) flags.push_back(f);
    json flagged = slot_config(1, "Flags", "F1", {ts::FakeModule::cert_object(a, "01", "a")});
    flagged["flags"] = flags;
    // Both slots hold a certificate, so they are ordered by id and the flagged token is at index 0
    // below. The second token gets no flags entry and must stay "ok" in each case.
    ts::FakeModule fake(json{{"slots", {flagged, slot_config(2, "Plain", "P2", {ts::FakeModule::cert_object(b, "01", "b")})}}});
    use_modules({ts::FakeModule::module_path()});

    const ordered_json slots = ordered_json(tk::list_slots_with_tokens())["slots"];
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[0]["pin_state"], c.state);
    EXPECT_EQ(slots[0]["pin_count_low"], c.count_low);
    EXPECT_EQ(slots[0]["pin_final_try"], c.final_try);
    EXPECT_EQ(slots[0]["pin_locked"], c.locked);
    EXPECT_EQ(slots[1]["pin_state"], "ok");

    // The report makes its own listing. Its items follow the slot order, so item 0 belongs to the
    // flagged token and item 1 to the plain one.
    const ordered_json certs = tk::certs_report(tk::list_slots_with_tokens)["certs"];
    ASSERT_EQ(certs.size(), 2u);
    EXPECT_EQ(certs[0]["common_name"], "Con Flags");
    EXPECT_EQ(certs[0]["pin_state"], c.state);
    EXPECT_EQ(certs[0]["pin_locked"], c.locked);
    EXPECT_EQ(certs[1]["pin_state"], "ok");
  }
}
