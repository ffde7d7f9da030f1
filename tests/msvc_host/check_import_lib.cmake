# Checks a vantrel.lib against libport/vantrel.def, every entry and not only
# those the test host calls: each numbered entry is imported by number under
# its 32-bit __cdecl name (__imp__<name>, no @N), cgiOutStream as data; the
# calls beyond the table are in it, imported by name, exactly when NAMED is
# on; nothing else is.  Run as a test with cmake -P.
# Usage: cmake -DREADOBJ=<llvm-readobj> -DLIB=<vantrel.lib> -DDEF=<vantrel.def>
#              -DNAMED=<ON|OFF> -P check_import_lib.cmake

include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/vantrel_exports.cmake")
vantrel_read_def("${DEF}" numbered named)

execute_process(COMMAND "${READOBJ}" "${LIB}" OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${READOBJ} could not read ${LIB}")
endif()

# Each import record of the listing: its Type and Name type lines come
# before its symbols.
string(REPLACE "\n" ";" lines "${listing}")
set(imports "")
foreach(line IN LISTS lines)
  if(line MATCHES "^Type: (.*)$")
    set(type "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^Name type: (.*)$")
    set(name_type "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^Symbol: __imp_(.*)$")
    set(import_${CMAKE_MATCH_1} "${type} ${name_type}")
    list(APPEND imports "${CMAKE_MATCH_1}")
  endif()
endforeach()

set(expected "")
foreach(entry IN LISTS numbered)
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 1 alias)
  list(GET parts 3 kind)
  if(kind STREQUAL "DATA")
    set(want_${alias} "data ordinal")
  else()
    set(want_${alias} "code ordinal")
  endif()
  list(APPEND expected "${alias}")
endforeach()
if(NAMED)
  foreach(name IN ITEMS port_ordinal_lookup ${named})
    set(want_${name} "code noprefix")
    list(APPEND expected "${name}")
  endforeach()
endif()

set(failures "")
foreach(name IN LISTS expected)
  if(NOT DEFINED import__${name})
    string(APPEND failures "\n  ${name}: no __imp__${name}")
  elseif(NOT import__${name} STREQUAL want_${name})
    string(APPEND failures "\n  ${name}: imported as '${import__${name}}', expected '${want_${name}}'")
  endif()
endforeach()
foreach(symbol IN LISTS imports)
  string(REGEX REPLACE "^_" "" name "${symbol}")
  if(NOT DEFINED want_${name})
    string(APPEND failures "\n  __imp_${symbol}: not an entry of this form")
  endif()
endforeach()
list(LENGTH imports got)
if(failures)
  message(FATAL_ERROR "${LIB} does not match ${DEF}:${failures}\n"
                      "  fix: rebuild; vantrel.lib is made from the DLL's module definition (cmake/vantrel_exports_win32.cmake)")
endif()
message(STATUS "${LIB}: ${got} imports as ${DEF} gives them")
