# Writes the module definitions that link vantrel.dll, made from
# libport/vantrel.def (read by vantrel_read_def of vantrel_exports.cmake),
# and sets up a DLL target with one of them.
#
# The numbered lines go through as they stand: "@N NONAME", the DATA item,
# the pairs as aliases of one function.  That is the whole export table of
# the default DLL: 346 slots, no names.
#
# With named exports (VANTREL_WIN32_NAMED_EXPORTS) the calls beyond the table
# (the end of vantrel.def, and port_ordinal_lookup, which Linux exports by
# name too) follow with their names.  The GNU linker gives every export a
# number, and an export without one the lowest free number, which would fill
# an empty slot (13, 53..99, ...) that hosts must find empty; so they get
# 347, 348, ... in the order listed.  Hosts bind to these by name: their
# numbers are not part of the interface and may move when the list grows.
#
# With mingw-w64, each DLL also gets vantrel.lib beside its import library
# libvantrel.dll.a: the import library in the Microsoft format, for hosts
# built with the Microsoft toolchain, made by LLVM's dlltool from the same
# module definition (so it binds every numbered call by number too).

if(MINGW)
  find_program(VANTREL_LLVM_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool)
  if(NOT VANTREL_LLVM_DLLTOOL)
    message(FATAL_ERROR "llvm-dlltool not found: it makes vantrel.lib, the import library for hosts "
                        "built with the Microsoft toolchain\n  fix: sudo bash scripts/install-deps.sh windows")
  endif()
endif()

# vantrel_generate_win32_def(<def> <def_out> <named_exports>)
function(vantrel_generate_win32_def def_file def_out named_exports)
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

  if(named_exports)
    set(by_name port_ordinal_lookup ${named})
    list(REMOVE_DUPLICATES by_name)
    string(APPEND text "; Calls beyond the table: numbers above ${VANTREL_ORDINAL_MAX}, bound by name only\n")
    set(number ${VANTREL_ORDINAL_MAX})
    foreach(name IN LISTS by_name)
      math(EXPR number "${number} + 1")
      string(APPEND text "    ${name} @${number}\n")
    endforeach()
  endif()

  vantrel_write_if_changed("${def_out}" "${text}")
endfunction()

# vantrel_win32_dll(<target> <named_exports>)
#   Makes the shared library <target> a vantrel.dll: linked with the module
#   definition of its kind (generated beside the others), the version
#   resource, no "lib" prefix, and the C and C++ runtimes (and the threads
#   library) linked in, so that nothing ships beside the DLL.  With mingw-w64
#   the link also writes vantrel.lib beside the import library.
function(vantrel_win32_dll target named_exports)
  if(named_exports)
    set(def_out "${VANTREL_GENERATED}/vantrel_win32_named.def")
  else()
    set(def_out "${VANTREL_GENERATED}/vantrel_win32.def")
  endif()
  vantrel_generate_win32_def("${VANTREL_DEF}" "${def_out}" "${named_exports}")
  target_sources(${target} PRIVATE "${def_out}" "${VANTREL_GENERATED}/vantrel.rc")
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME vantrel LINK_DEPENDS "${def_out}")
  target_link_libraries(${target} PRIVATE Threads::Threads ws2_32)
  if(MINGW)
    target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
    # i386: the names of __cdecl calls get their leading underscore
    # (_port_malloc), which is what a host's compiler references.
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND "${VANTREL_LLVM_DLLTOOL}" -m i386 -d "${def_out}" -l "$<TARGET_LINKER_FILE_DIR:${target}>/vantrel.lib"
      VERBATIM)
  endif()
endfunction()
