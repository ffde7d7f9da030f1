// port_os_posix_cgi.cpp - POSIX backend of the OS services that only the
// CGI support needs: standard input's mode, which POSIX does not have.
//
// Only OS calls live here; reading and parsing the request belong to
// port_cgi.cpp.
#if defined(_WIN32)
#error "port_os_posix_cgi.cpp is the POSIX backend; build port_os_win32*.cpp on Windows"
#endif

#include "port_os.h"

// POSIX streams pass bytes as they are: there is no text mode to leave.
void os_stdin_set_binary() {}
