// port_frame.cpp - the library frame: the number-to-entry table behind
// port_ordinal_lookup, the loaded library's version and the two inert entry
// points.
//
// The table is generated from libport/vantrel.def at configure time, so the
// numbers a host binds to on Linux are the ones the Windows module exports.
// Loading the library starts nothing: there is no constructor here.
#include "port_internal.h"

namespace {
#include "port_ordinal_table.inc"

// The macros as this build saw them: a host built with another header reads
// the version of the library it actually loaded.
constexpr PORT_VERSION kVersion = {VANTREL_VERSION_NUMBER, VANTREL_VERSION_STRING};
}  // namespace

void *port_ordinal_lookup(int number) {
  if (number < 1 || number >= static_cast<int>(sizeof port_ordinal_table / sizeof port_ordinal_table[0])) {
    return nullptr;
  }
  return port_ordinal_table[number];
}

const PORT_VERSION *port_version(void) { return &kVersion; }

int port_stub_zero(void) { return 0; }

void port_stub_void(void) {}
