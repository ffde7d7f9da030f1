// port_os_win32_cgi.cpp - Win32 backend of the OS services that only the
// CGI support needs: standard input in binary mode.
//
// Only OS calls live here; reading and parsing the request belong to
// port_cgi.cpp.
#if !defined(_WIN32)
#error "port_os_win32_cgi.cpp is the Win32 backend; build port_os_posix*.cpp elsewhere"
#endif

#include "port_os.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

// The C runtime opens standard input in text mode; a web server's request
// body is bytes.  A mode that cannot be set (no standard input at all)
// leaves the read to find the body short.
void os_stdin_set_binary() { _setmode(_fileno(stdin), _O_BINARY); }
