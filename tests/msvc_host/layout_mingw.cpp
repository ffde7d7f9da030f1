// layout_mingw.cpp - the record layouts of vantrel.h as the compiler that
// builds vantrel.dll sees them, with the library's own definitions: one
// table of values in layout_table.h's order, data only (no code, no
// runtime), so that the Microsoft-ABI host links this object as it stands
// and compares the table with its own view.  Windows only.
#include <cstddef>
#include <cstdint>

#include "vantrel.h"
#include "layout_table.h"

extern "C" {
extern const uint32_t vt_layout_mingw[];
extern const uint32_t vt_layout_mingw_count;

const uint32_t vt_layout_mingw[] = {VT_LAYOUT_TABLE(VT_LAYOUT_RECORD_VALUES, VT_LAYOUT_FIELD_VALUES)};
const uint32_t vt_layout_mingw_count = sizeof vt_layout_mingw / sizeof vt_layout_mingw[0];
}
