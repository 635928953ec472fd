/* hold-desktop.exe: holds a Wine prefix's desktop for a run of checks, as a
 * Windows session's desktop is always there. It makes a window on the
 * default desktop (starting the desktop's own process when none runs),
 * prints "ready" and answers messages until it is ended, so the desktop
 * and its process stay up between the checked programs instead of being
 * started again by whichever program makes the next window.
 * Exit code 2 when no window can be made: under Wine, a desktop whose
 * process did not start within the time Wine gives it (10 s; a loaded
 * machine may miss it) has no display driver, for every program, for as
 * long as it lives. */
#include <windows.h>
#include <stdio.h>

int wmain(void) {
  HWND hwnd = CreateWindowExW(0, L"STATIC", L"quelvar-checks-desktop", 0, 0, 0, 0, 0, NULL, NULL,
                              GetModuleHandleW(NULL), NULL);
  if (!hwnd) {
    printf("no window on the desktop (error %lu)\n", GetLastError());
    return 2;
  }
  printf("ready\n");
  fflush(stdout);
  MSG msg;
  while (GetMessageW(&msg, NULL, 0, 0) > 0) DispatchMessageW(&msg);
  return 0;
}
