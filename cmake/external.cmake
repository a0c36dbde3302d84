# The outside libraries of publishing, as imported targets: tw::paho (Eclipse
# Paho C, the asynchronous client with TLS), tw::openssl and tw::sqlite3. The
# host build links Debian's shared libraries; TW_STATIC links their static
# archives; a cross build takes both headers and libraries from Debian's
# packages of the target architecture (libpaho-mqtt-dev:armhf and so on, in
# /usr/lib/<multiarch>), which the cross compiler searches by itself.

# tw_external(TARGET HEADER LIBS name... [LINKS target...]): an imported target
# of the libraries named (in link order), failing the configuration with the
# Debian package to install when one is missing.
function(tw_external target header)
  cmake_parse_arguments(TE "" "PACKAGE" "LIBS;LINKS" ${ARGN})
  if(TW_STATIC)
    set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  endif()
  set(where "")
  if(CMAKE_CROSSCOMPILING)
    # The toolchain's find root holds only the C library: look in the multiarch directories instead.
    set(where PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} /lib/${CMAKE_LIBRARY_ARCHITECTURE}
              NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    set(incwhere PATHS /usr/include/${CMAKE_LIBRARY_ARCHITECTURE} /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  endif()
  set(package ${TE_PACKAGE})
  if(CMAKE_CROSSCOMPILING)
    set(package "${package}:armhf")
  endif()
  string(MAKE_C_IDENTIFIER "${header}" hvar)
  find_path(TW_INC_${hvar} ${header} ${incwhere})
  if(NOT TW_INC_${hvar})
    message(FATAL_ERROR "${header} not found: install ${package}")
  endif()
  set(files "")
  foreach(lib IN LISTS TE_LIBS)
    find_library(TW_LIB_${lib} NAMES ${lib} ${where})
    if(NOT TW_LIB_${lib})
      message(FATAL_ERROR "lib${lib} not found: install ${package}")
    endif()
    list(APPEND files ${TW_LIB_${lib}})
  endforeach()
  # An imported library of the first file, the others and the links after it:
  # so CMake places what an archive needs (OpenSSL for Paho) after it in a
  # static link, however a program names them. The headers are in the
  # compiler's own search path (host and multiarch): naming /usr/include again
  # would reorder it and break the C++ headers.
  list(POP_FRONT files first)
  add_library(${target} UNKNOWN IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${first}"
                                             INTERFACE_LINK_LIBRARIES "${files};${TE_LINKS}")
endfunction()

if(CMAKE_CROSSCOMPILING AND NOT CMAKE_LIBRARY_ARCHITECTURE)
  set(CMAKE_LIBRARY_ARCHITECTURE ${CMAKE_CXX_LIBRARY_ARCHITECTURE})
endif()
tw_external(tw::openssl openssl/ssl.h LIBS ssl crypto PACKAGE libssl-dev LINKS Threads::Threads ${CMAKE_DL_LIBS})
tw_external(tw::sqlite3 sqlite3.h LIBS sqlite3 PACKAGE libsqlite3-dev LINKS Threads::Threads ${CMAKE_DL_LIBS} m)
# c-ares, the DNS resolver of resolve/.
tw_external(tw::cares ares.h LIBS cares PACKAGE libc-ares-dev)
# A static program resolves the broker's name through resolve/ (numeric, hosts
# file, DNS through c-ares) instead of the C library's getaddrinfo, which would
# load NSS modules of the build machine's libc; resolve/ comes after the
# archives whose calls it takes, and the C library's getaddrinfo is never
# linked in.
if(TW_STATIC)
  tw_external(tw::paho MQTTAsync.h LIBS paho-mqtt3as PACKAGE libpaho-mqtt-dev LINKS tw_resolve tw::openssl Threads::Threads)
  set_target_properties(tw::paho PROPERTIES INTERFACE_LINK_OPTIONS "-Wl,--wrap=getaddrinfo,--wrap=freeaddrinfo")
else()
  tw_external(tw::paho MQTTAsync.h LIBS paho-mqtt3as PACKAGE libpaho-mqtt-dev LINKS tw::openssl Threads::Threads)
endif()
