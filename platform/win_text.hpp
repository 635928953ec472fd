// UTF-8 <-> UTF-16, system error texts and command-line quoting for the
// Windows sources of the platform layer.
#pragma once
#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace quelvar::platform {

inline std::wstring to_wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

inline std::string to_utf8(const std::wstring& s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// The system's text for an error code, without the trailing line break.
inline std::string win_error_text(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring();
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  std::string out = to_utf8(text);
  return (out.empty() ? std::string("error") : out) + " (" + std::to_string(code) + ")";
}

// ShellExecuteW's result when it failed (32 or less): its own SE_ERR_*
// values, not a system error code (31, for one, is "no association" there
// but ERROR_GEN_FAILURE as a system code).
inline std::string shell_execute_error_text(INT_PTR code) {
  struct Row {
    INT_PTR code;
    const char* name;
    const char* text;
  };
  static const Row rows[] = {
      {0, "", "el sistema no tiene memoria o recursos suficientes"},
      {ERROR_FILE_NOT_FOUND, "SE_ERR_FNF", "no se encontró el archivo"},
      {ERROR_PATH_NOT_FOUND, "SE_ERR_PNF", "no se encontró la ruta"},
      {ERROR_BAD_FORMAT, "ERROR_BAD_FORMAT", "el programa no es válido"},
      {SE_ERR_ACCESSDENIED, "SE_ERR_ACCESSDENIED", "acceso denegado"},
      {SE_ERR_OOM, "SE_ERR_OOM", "memoria insuficiente"},
      {SE_ERR_SHARE, "SE_ERR_SHARE", "infracción de uso compartido"},
      {SE_ERR_ASSOCINCOMPLETE, "SE_ERR_ASSOCINCOMPLETE", "la asociación del tipo de archivo está incompleta"},
      {SE_ERR_DDETIMEOUT, "SE_ERR_DDETIMEOUT", "se agotó el tiempo de la transacción DDE"},
      {SE_ERR_DDEFAIL, "SE_ERR_DDEFAIL", "falló la transacción DDE"},
      {SE_ERR_DDEBUSY, "SE_ERR_DDEBUSY", "otra transacción DDE está en curso"},
      {SE_ERR_NOASSOC, "SE_ERR_NOASSOC", "no hay ninguna aplicación asociada"},
      {SE_ERR_DLLNOTFOUND, "SE_ERR_DLLNOTFOUND", "no se encontró una biblioteca necesaria"},
  };
  for (const Row& r : rows)
    if (r.code == code)
      return std::string(r.text) + " (" + (*r.name ? std::string(r.name) + ", " : std::string()) +
             std::to_string(code) + ")";
  return "error desconocido (" + std::to_string(code) + ")";
}

// One argument as the C runtime's command-line parser reads it back.
inline std::wstring quote_command_arg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

}  // namespace quelvar::platform
#endif
