// port_os_win32_trace.cpp - Win32 backend of the OS services that only the
// trace facility needs: the universal-time calendar conversion of file
// creation times.
//
// Only OS calls live here; naming, rotation and deletion rules belong to
// port_trace.cpp.
#if !defined(_WIN32)
#error "port_os_win32_trace.cpp is the Win32 backend; build port_os_posix*.cpp elsewhere"
#endif

#include "port_os.h"

#include <time.h>

bool os_gmtime(int64_t t, std::tm *out) {
  const __time64_t tt = static_cast<__time64_t>(t);
  return _gmtime64_s(out, &tt) == 0;
}
