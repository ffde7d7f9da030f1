# Writes the module definition that links vantrel.dll, made from
# libport/vantrel.def (read by vantrel_read_def of vantrel_exports.cmake).
#
# The numbered lines go through as they stand: "@N NONAME", the DATA item,
# the pairs as aliases of one function.  The calls with a name and no number
# need a number of their own, because the GNU linker gives an export without
# one the lowest free number, which would fill an empty slot (13, 53..99, ...)
# that hosts must find empty.  They get 347, 348, ... in the order listed,
# with their names; port_ordinal_lookup comes first, as on Linux where it is
# exported by name too.  Hosts bind to these by name: their numbers above
# 346 are not part of the interface and may move when the list grows.

# vantrel_generate_win32_def(<def> <def_out>)
function(vantrel_generate_win32_def def_file def_out)
  vantrel_read_def("${def_file}" numbered named)
  set(text "; Generated from vantrel.def: do not edit.\nLIBRARY vantrel.dll\nEXPORTS\n")
  foreach(entry IN LISTS numbered)
    string(REPLACE ":" ";" parts "${entry}")
    list(GET parts 0 number)
    list(GET parts 1 alias)
    list(GET parts 2 target)
    list(GET parts 3 kind)
    if(alias STREQUAL target)
      string(APPEND text "    ${target} @${number} NONAME")
    else()
      string(APPEND text "    ${alias} = ${target} @${number} NONAME")
    endif()
    if(kind STREQUAL "DATA")
      string(APPEND text " DATA")
    endif()
    string(APPEND text "\n")
  endforeach()

  set(by_name port_ordinal_lookup ${named})
  list(REMOVE_DUPLICATES by_name)
  string(APPEND text "; Calls with a name: numbers above ${VANTREL_ORDINAL_MAX}, bound by name only\n")
  set(number ${VANTREL_ORDINAL_MAX})
  foreach(name IN LISTS by_name)
    math(EXPR number "${number} + 1")
    string(APPEND text "    ${name} @${number}\n")
  endforeach()

  vantrel_write_if_changed("${def_out}" "${text}")
endfunction()

# vantrel_read_version_macros(<header> <prefix>)
#   Sets <prefix>_MAJOR, _MINOR, _PATCH and _TWEAK from the VANTREL_VERSION_*
#   macros of the public header, so the version resource says what the
#   header says.
function(vantrel_read_version_macros header prefix)
  file(STRINGS "${header}" lines REGEX "^#define VANTREL_VERSION_(MAJOR|MINOR|PATCH|TWEAK) ")
  foreach(part MAJOR MINOR PATCH TWEAK)
    set(value "")
    foreach(line IN LISTS lines)
      if(line MATCHES "^#define VANTREL_VERSION_${part} +([0-9]+)")
        set(value "${CMAKE_MATCH_1}")
      endif()
    endforeach()
    if(value STREQUAL "")
      message(FATAL_ERROR "${header}: no VANTREL_VERSION_${part}")
    endif()
    set(${prefix}_${part} "${value}" PARENT_SCOPE)
  endforeach()
endfunction()
