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

# Hosts see only the public header, from the installed include folder.
install(TARGETS vx_demux_mxf EXPORT vx_demux_mxf_targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/vx_demux_mxf.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The CMake package: the imported target, its config and a version file. A
# host built against 15.x runs with any later 15.x (the SONAME's number).
install(EXPORT vx_demux_mxf_targets NAMESPACE vx_demux_mxf:: FILE vx_demux_mxfTargets.cmake
        DESTINATION ${VX_CMAKE_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vx_demux_mxfConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/vx_demux_mxfConfig.cmake INSTALL_DESTINATION ${VX_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vx_demux_mxfConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vx_demux_mxfConfig.cmake ${PROJECT_BINARY_DIR}/vx_demux_mxfConfigVersion.cmake
        DESTINATION ${VX_CMAKE_PACKAGE_DIR})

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
  configure_file([==[${PROJECT_SOURCE_DIR}/cmake/vx_demux_mxf.pc.in]==] [==[${PROJECT_BINARY_DIR}/vx_demux_mxf.pc]==] @ONLY)")
install(FILES ${PROJECT_BINARY_DIR}/vx_demux_mxf.pc DESTINATION ${VX_PKGCONFIG_DIR})

install(FILES ${PROJECT_SOURCE_DIR}/doc/mxfdemux.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The installed tool finds the library next to it (bin/../lib), wherever the
# tree was installed.
if(TARGET mxfdemux AND NOT WIN32)
  file(RELATIVE_PATH VX_BIN_TO_LIB /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(mxfdemux PROPERTIES INSTALL_RPATH "$ORIGIN/${VX_BIN_TO_LIB}")
endif()

# ---- Debian package -------------------------------------------------------------

set(CPACK_PACKAGE_NAME vx-demux-mxf)
set(CPACK_PACKAGE_VENDOR "vx_demux_mxf")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MXF (SMPTE ST 377-1) demultiplexer library with a C interface")
set(CPACK_PACKAGE_DESCRIPTION
    "vx_demux_mxf opens MXF files, describes their streams and delivers every essence unit, with its timing, \
timecode and decoder configuration, to the host's bufstream objects; it seeks on key frames. The package holds \
the shared library, its C header, a pkg-config file, a CMake package and the mxfdemux tool.")
set(CPACK_PACKAGE_CONTACT "vx_demux_mxf maintainers <vx-demux-mxf@localhost>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Depends from the binaries' own needs (the C library: the C++ runtime is
# linked in, see VX_STATIC_CXX_RUNTIME), a shlibs
# file for packages built against this one, and the ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
