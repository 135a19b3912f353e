# Installing and packaging: the shared library with its SONAME links, the
# public header, the mxfdemux tool and its manual page, a pkg-config file and a
# CMake package (find_package(vx_demux_mxf) gives vx_demux_mxf::vx_demux_mxf),
# and a Debian package of the same through CPack (cpack -G DEB).
#
# Included from the top-level CMakeLists.txt after the tool's directory, so
# that the tool's target exists here.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VX_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vx_demux_mxf)
set(VX_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Three parts, which are also the three Debian packages: the shared library
# (runtime), what hosts build with (development: the header, the unversioned
# link, the pkg-config file, the CMake package and the example hosts) and the
# tool with its manual page (tool).
install(TARGETS vx_demux_mxf EXPORT vx_demux_mxf_targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/vx_demux_mxf.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/examples/push_host.c ${PROJECT_SOURCE_DIR}/examples/pull_host.c
              ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libvx-demux-mxf-dev/examples COMPONENT development)

# The CMake package: the imported target, its config and a version file. A
# host built against 15.x runs with any later 15.x (the SONAME's number).
install(EXPORT vx_demux_mxf_targets NAMESPACE vx_demux_mxf:: FILE vx_demux_mxfTargets.cmake
        DESTINATION ${VX_CMAKE_PACKAGE_DIR} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vx_demux_mxfConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/vx_demux_mxfConfig.cmake INSTALL_DESTINATION ${VX_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vx_demux_mxfConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vx_demux_mxfConfig.cmake ${PROJECT_BINARY_DIR}/vx_demux_mxfConfigVersion.cmake
        DESTINATION ${VX_CMAKE_PACKAGE_DIR} COMPONENT development)

# The pkg-config file is written when it is installed, with the prefix of
# that install (`cmake --install --prefix P`, or /usr inside the Debian
# package), not the one the build was configured with.
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(VX_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(VX_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
install(CODE "
  set(VX_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(VX_PC_LIBDIR [==[${VX_PC_LIBDIR}]==])
  set(VX_PC_INCLUDEDIR [==[${VX_PC_INCLUDEDIR}]==])
  set(VX_PC_VERSION [==[${PROJECT_VERSION}]==])
  configure_file([==[${PROJECT_SOURCE_DIR}/cmake/vx_demux_mxf.pc.in]==] [==[${PROJECT_BINARY_DIR}/vx_demux_mxf.pc]==] @ONLY)"
  COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/vx_demux_mxf.pc DESTINATION ${VX_PKGCONFIG_DIR} COMPONENT development)

# The manual page, compressed as Debian wants it (gzip -9n: no name, no
# time, so that the bytes depend on the page only); plain without gzip.
find_program(VX_GZIP gzip)
if(VX_GZIP)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/mxfdemux.1.gz
                     COMMAND ${VX_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/doc/mxfdemux.1 > ${PROJECT_BINARY_DIR}/mxfdemux.1.gz
                     DEPENDS ${PROJECT_SOURCE_DIR}/doc/mxfdemux.1 VERBATIM)
  add_custom_target(vx_manual_page ALL DEPENDS ${PROJECT_BINARY_DIR}/mxfdemux.1.gz)
  install(FILES ${PROJECT_BINARY_DIR}/mxfdemux.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
else()
  install(FILES ${PROJECT_SOURCE_DIR}/doc/mxfdemux.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
endif()

# The installed tool finds the library next to it (bin/../lib), wherever the
# tree was installed.
if(TARGET mxfdemux AND NOT WIN32)
  file(RELATIVE_PATH VX_BIN_TO_LIB /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(mxfdemux PROPERTIES INSTALL_RPATH "$ORIGIN/${VX_BIN_TO_LIB}")
endif()

# ---- Debian packages ------------------------------------------------------------
#
# cpack -G DEB builds libvx-demux-mxf15 (the shared library),
# libvx-demux-mxf-dev (header, .pc, CMake package, examples) and mxfdemux
# (the tool and its manual page). Debian's packages link the system's C++
# runtime: configure them with -DVX_STATIC_CXX_RUNTIME=OFF (.ci/examples.sh
# does).

set(VX_PACKAGE_MAINTAINER "vx_demux_mxf maintainers <vx-demux-mxf@lists.example.org>"
    CACHE STRING "The Maintainer field of the Debian packages")
set(CPACK_PACKAGE_NAME vx-demux-mxf)
set(CPACK_PACKAGE_VENDOR "vx_demux_mxf")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development tool)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_HOMEPAGE_URL "https://lists.example.org/vx-demux-mxf")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvx-demux-mxf15)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The first line of a description is its synopsis; CPack indents the others.
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "MXF demultiplexer library with a C interface
vx_demux_mxf opens MXF files (SMPTE ST 377-1), describes their streams and
delivers every essence unit, with its timing, timecode and decoder
configuration, to the host's bufstream objects; it seeks on key frames.

This package holds the shared library.")
# A shlibs file for the packages built against it, and the ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvx-demux-mxf-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libvx-demux-mxf15 (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "MXF demultiplexer library with a C interface (development files)
vx_demux_mxf opens MXF files (SMPTE ST 377-1), describes their streams and
delivers every essence unit to the host's bufstream objects.

This package holds the C header, the pkg-config file, the CMake package
and two example hosts.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME mxfdemux)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION video)
# The tool links the library of the package beside it, which dpkg-shlibdeps
# cannot look up: its needs are the library's, named here.
set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS
    "libvx-demux-mxf15 (>= ${PROJECT_VERSION}), libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 11)")
set(CPACK_COMPONENT_TOOL_DESCRIPTION
    "describe and demultiplex MXF files
mxfdemux prints what an MXF file (SMPTE ST 377-1) holds, its indexes and
one line per essence unit, writes each stream to a file of its own
(elementary streams, sound as WAVE) and lists its descriptive metadata,
through the vx_demux_mxf library.")

# Each package's copyright file and changelog, in its documentation folder.
set(VX_DEBIAN_DIR ${PROJECT_BINARY_DIR}/debian-docs)
set(VX_CHANGELOG_DATE "Mon, 04 Jan 2027 00:00:00 +0000")
foreach(component runtime development tool)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(VX_DEB_PACKAGE ${package})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${VX_DEBIAN_DIR}/${package}/copyright COPYONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${VX_DEBIAN_DIR}/${package}/changelog @ONLY)
  if(VX_GZIP)
    execute_process(COMMAND ${VX_GZIP} -9nf ${VX_DEBIAN_DIR}/${package}/changelog)
    set(changelog ${VX_DEBIAN_DIR}/${package}/changelog.gz)
  else()
    set(changelog ${VX_DEBIAN_DIR}/${package}/changelog)
  endif()
  install(FILES ${VX_DEBIAN_DIR}/${package}/copyright ${changelog}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

include(CPack)
