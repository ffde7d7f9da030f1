// port_internal.h - hidden declarations shared between facility files.
//
// Nothing here is exported; the public contract is vantrel.h.  Each
// facility adds its cross-file internals under a banner of its own.
#ifndef PORT_INTERNAL_H
#define PORT_INTERNAL_H

#include "vantrel.h"

// ------------------------------------------------------ socket wrappers ----

// Switches a socket to non-blocking mode: 0, or -1 when the call failed.
int port_set_nonblocking(int s);

#endif  // PORT_INTERNAL_H
