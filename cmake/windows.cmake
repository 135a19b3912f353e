# Windows x64 parts of the build (mingw-w64), included by the top-level
# CMakeLists.txt after the library targets are defined.

# vx_demux_mxf.dll with its import library vx_demux_mxf.dll.a, and a .def
# file beside them for linkers that want to make their own import library.
# Only the functions the public header marks MXFDMUX_API (__declspec(dllexport)
# there) are exported: with dllexport present, ld exports nothing else, and
# --exclude-libs keeps the static C++ runtime's symbols out.
set_target_properties(vx_demux_mxf PROPERTIES PREFIX "" IMPORT_PREFIX "")
target_link_options(vx_demux_mxf PRIVATE -Wl,--exclude-all-symbols -Wl,--exclude-libs,ALL
  -Wl,--output-def,$<TARGET_FILE_DIR:vx_demux_mxf>/vx_demux_mxf.def)
# An install puts the DLL in bin, the import library and the .def file in lib
# (cmake/install.cmake holds the rest).
include(GNUInstallDirs)
install(FILES $<TARGET_FILE_DIR:vx_demux_mxf>/vx_demux_mxf.def DESTINATION ${CMAKE_INSTALL_LIBDIR})

# The executables are started under Wine from the build folder: ctest asks
# for the test list only when it runs, not at every build.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# Debian's googletest sources, built with the cross compiler.
macro(vx_windows_googletest)
  set(VX_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "googletest sources built for Windows")
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${VX_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endmacro()

# nlohmann/json is header-only: the tests take Debian's header without the
# host's include folder (which holds the Linux C library's headers).
set(VX_JSON_SHIM ${CMAKE_BINARY_DIR}/vx_json_shim)
file(MAKE_DIRECTORY ${VX_JSON_SHIM}/include)
if(NOT EXISTS ${VX_JSON_SHIM}/include/nlohmann AND EXISTS /usr/include/nlohmann)
  file(CREATE_LINK /usr/include/nlohmann ${VX_JSON_SHIM}/include/nlohmann SYMBOLIC)
endif()
file(WRITE ${VX_JSON_SHIM}/nlohmann_jsonConfig.cmake
  "if(NOT TARGET nlohmann_json::nlohmann_json)\n"
  "  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)\n"
  "  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${VX_JSON_SHIM}/include)\n"
  "endif()\n")
file(WRITE ${VX_JSON_SHIM}/nlohmann_jsonConfigVersion.cmake
  "set(PACKAGE_VERSION 3)\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n")
set(nlohmann_json_DIR ${VX_JSON_SHIM} CACHE PATH "" FORCE)

# The corpus as Wine sees it: the host's root folder is drive Z:.
set(VX_CORPUS_DIR "Z:${PROJECT_SOURCE_DIR}/../shared/corpus")

# The DLL beside every executable, where Windows (and Wine) look for it first.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set_target_properties(vx_demux_mxf PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin
                                              ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
