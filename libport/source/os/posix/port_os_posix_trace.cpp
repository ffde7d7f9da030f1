// port_os_posix_trace.cpp - POSIX backend of the OS services that only the
// trace facility needs: the universal-time calendar conversion of file
// creation times.
//
// Only OS calls live here; naming, rotation and deletion rules belong to
// port_trace.cpp.
#if defined(_WIN32)
#error "port_os_posix_trace.cpp is the POSIX backend; build port_os_win32*.cpp on Windows"
#endif

#include "port_os.h"

#include <time.h>

bool os_gmtime(int64_t t, std::tm *out) {
  const time_t tt = static_cast<time_t>(t);
  return gmtime_r(&tt, out) != nullptr;
}
