// Logs in to the first token of a PKCS#11 module with a PIN read from
// standard input, and stops after each stage (logged in, logged out,
// finalised and unloaded) until a byte arrives on standard input, so that a
// test can look into its memory at each. The PIN comes through a pipe and
// its one buffer is wiped right after C_Login ("--keep" leaves it, to show
// that a copy is seen), so whatever copy is found is the module's own.
//   softhsm_pin_probe <module> [--keep]
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

bool stage(const char* name) {
  const std::string line = std::string(name) + "\n";
  if (write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
  char c;
  return read(STDIN_FILENO, &c, 1) == 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const bool keep = argc > 2 && std::string(argv[2]) == "--keep";
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) return 3;
  auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR f = nullptr;
  if (!get_list || get_list(&f) != CKR_OK) return 3;
  CK_C_INITIALIZE_ARGS init{};
  init.flags = CKF_OS_LOCKING_OK;
  if (f->C_Initialize(&init) != CKR_OK) return 4;
  CK_SLOT_ID slots[16];
  CK_ULONG count = 16;
  CK_SESSION_HANDLE session = 0;
  if (f->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0 ||
      f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK)
    return 4;

  // The PIN ends at the first line end; nothing after it is read yet.
  unsigned char pin[256];
  size_t len = 0;
  while (len < sizeof pin && read(STDIN_FILENO, pin + len, 1) == 1 && pin[len] != '\n') ++len;
  const CK_RV rv = f->C_Login(session, CKU_USER, pin, len);
  if (!keep) explicit_bzero(pin, sizeof pin);
  if (rv != CKR_OK) return 5;

  if (!stage("logged in")) return 6;
  f->C_Logout(session);
  f->C_CloseSession(session);
  if (!stage("logged out")) return 6;
  f->C_Finalize(nullptr);
  dlclose(lib);
  if (!stage("unloaded")) return 6;
  return 0;
}
