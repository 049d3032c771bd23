# spdlog and fmt are compiled into every library from their headers (spdlog in
# header-only mode, fmt with FMT_HEADER_ONLY), so no built file needs
# libspdlog.so or libfmt.so at run time. The headers are copied from the
# build machine's packages into the build tree, compiled against from there
# and installed with the package below tarsk.get_include(), so that compiled
# modules built against the package use exactly these versions.

find_path(TARSK_SPDLOG_INCLUDE_DIR spdlog/spdlog.h DOC "Folder holding spdlog/spdlog.h")
find_path(TARSK_FMT_INCLUDE_DIR fmt/format-inl.h DOC "Folder holding fmt/format.h and fmt/format-inl.h")
set(TARSK_SPDLOG_LICENSE /usr/share/doc/libspdlog-dev/copyright CACHE FILEPATH "spdlog's licence text")
set(TARSK_FMT_LICENSE /usr/share/doc/libfmt-dev/copyright CACHE FILEPATH "fmt's licence text")
foreach(required TARSK_SPDLOG_INCLUDE_DIR TARSK_FMT_INCLUDE_DIR TARSK_SPDLOG_LICENSE TARSK_FMT_LICENSE)
  if(NOT ${required} OR NOT EXISTS "${${required}}")
    message(FATAL_ERROR "${required} not found: install libspdlog-dev and libfmt-dev, or set it")
  endif()
endforeach()

# "#define NAME value" of a header, as a number.
function(tarsk_header_number header name out)
  file(STRINGS "${header}" line REGEX "^#[ \t]*define[ \t]+${name}[ \t]+[0-9]+")
  string(REGEX REPLACE ".*${name}[ \t]+([0-9]+).*" "\\1" value "${line}")
  set(${out} ${value} PARENT_SCOPE)
endfunction()

set(_spdlog_version_h "${TARSK_SPDLOG_INCLUDE_DIR}/spdlog/version.h")
tarsk_header_number(${_spdlog_version_h} SPDLOG_VER_MAJOR _spdlog_major)
tarsk_header_number(${_spdlog_version_h} SPDLOG_VER_MINOR _spdlog_minor)
tarsk_header_number(${_spdlog_version_h} SPDLOG_VER_PATCH _spdlog_patch)
tarsk_header_number("${TARSK_FMT_INCLUDE_DIR}/fmt/core.h" FMT_VERSION TARSK_FMT_VERSION)
math(EXPR TARSK_SPDLOG_VERSION "${_spdlog_major} * 10000 + ${_spdlog_minor} * 100 + ${_spdlog_patch}")
set(TARSK_SPDLOG_VERSION_TEXT "${_spdlog_major}.${_spdlog_minor}.${_spdlog_patch}")
math(EXPR _fmt_major "${TARSK_FMT_VERSION} / 10000")
math(EXPR _fmt_minor "${TARSK_FMT_VERSION} / 100 % 100")
math(EXPR _fmt_patch "${TARSK_FMT_VERSION} % 100")
set(TARSK_FMT_VERSION_TEXT "${_fmt_major}.${_fmt_minor}.${_fmt_patch}")
message(STATUS "Compiling in spdlog ${TARSK_SPDLOG_VERSION_TEXT} and fmt ${TARSK_FMT_VERSION_TEXT}")

set(TARSK_ENGINE_INCLUDE_DIR "${CMAKE_CURRENT_BINARY_DIR}/engine_include")
# The copy is cleared only when its sources change. Otherwise its files keep
# their timestamps (file(COPY) preserves them, configure_file writes only a
# changed text), so configuring again, as every pip install does, rebuilds
# nothing that includes them.
set(_engine_sources "${TARSK_SPDLOG_INCLUDE_DIR};${TARSK_FMT_INCLUDE_DIR};${TARSK_SPDLOG_VERSION_TEXT};${TARSK_FMT_VERSION_TEXT};${TARSK_SPDLOG_LICENSE};${TARSK_FMT_LICENSE}")
if(NOT "${_engine_sources}" STREQUAL "${TARSK_ENGINE_COPIED_FROM}")
  file(REMOVE_RECURSE "${TARSK_ENGINE_INCLUDE_DIR}")
  set(TARSK_ENGINE_COPIED_FROM "${_engine_sources}" CACHE INTERNAL "Sources of the engine headers' copy")
endif()
file(COPY "${TARSK_SPDLOG_INCLUDE_DIR}/spdlog" "${TARSK_FMT_INCLUDE_DIR}/fmt"
     DESTINATION "${TARSK_ENGINE_INCLUDE_DIR}")
configure_file("${TARSK_SPDLOG_LICENSE}" "${TARSK_ENGINE_INCLUDE_DIR}/spdlog/LICENSE" COPYONLY)
configure_file("${TARSK_FMT_LICENSE}" "${TARSK_ENGINE_INCLUDE_DIR}/fmt/LICENSE" COPYONLY)
configure_file("${CMAKE_CURRENT_LIST_DIR}/engine_version.hpp.in"
               "${TARSK_ENGINE_INCLUDE_DIR}/tarsk/engine_version.hpp" @ONLY)

# The definitions every user of the headers needs: spdlog's header-only mode
# is its default, and Debian's tweakme.h already selects the external fmt.
set(TARSK_ENGINE_DEFINITIONS FMT_HEADER_ONLY=1)

add_library(tarsk_engine INTERFACE)
target_include_directories(tarsk_engine INTERFACE "${TARSK_ENGINE_INCLUDE_DIR}")
target_compile_definitions(tarsk_engine INTERFACE ${TARSK_ENGINE_DEFINITIONS})
target_link_libraries(tarsk_engine INTERFACE Threads::Threads)

install(DIRECTORY "${TARSK_ENGINE_INCLUDE_DIR}/" DESTINATION tarsk/include)
