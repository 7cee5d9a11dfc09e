# Installation: `cmake --install <build> [--prefix P]` puts
#   lib/libsstable.so*, lib/libsstable.a
#   include/file/sstable/public/*.h and every project header they include
#     (kept at their repository paths, so the includes resolve unchanged)
#   bin/sstable (the command-line tool)
#   lib/cmake/sstable/sstableConfig*.cmake: find_package(sstable CONFIG)
#     gives sstable::sstable (shared) and sstable::sstable_static
#   lib/pkgconfig/sstable.pc
#   lib/python3/dist-packages/sstable (the binding, its fast path and the
#     py.typed marker of its type hints, as the pip install carries them)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS sstable sstable_static
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

if(TARGET sstable_tool)
  set_target_properties(sstable_tool PROPERTIES
                        INSTALL_RPATH "\$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS sstable_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# Public headers and the closure of the project headers they include.
file(GLOB sst_pending CONFIGURE_DEPENDS
     RELATIVE ${PROJECT_SOURCE_DIR}
     ${PROJECT_SOURCE_DIR}/file/sstable/public/*.h)
set(sst_headers "")
while(sst_pending)
  list(POP_FRONT sst_pending header)
  if(header IN_LIST sst_headers OR NOT EXISTS ${PROJECT_SOURCE_DIR}/${header})
    continue()
  endif()
  list(APPEND sst_headers ${header})
  file(STRINGS ${PROJECT_SOURCE_DIR}/${header} includes
       REGEX "^[ \t]*#[ \t]*include[ \t]+\"[^\"]+\"")
  foreach(line ${includes})
    string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" included "${line}")
    list(APPEND sst_pending ${included})
  endforeach()
endwhile()
foreach(header ${sst_headers})
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${dir})
endforeach()

# Libraries a static link needs besides libsstable.a (the shared library
# records its own).
# A C program linked with cc needs the C++ runtime named too.
set(SST_STATIC_DEPS "-lsnappy -llzo2 -lgflags -lxxhash -lz -lpthread -ldl -lstdc++ -lm")
set(SST_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/sstable)

string(CONFIGURE [=[
# CMake package of the sstable library. Targets:
#   sstable::sstable         the shared library (libsstable.so)
#   sstable::sstable_static  the static library (libsstable.a); linked whole,
#                            so its load-time registrations are kept
get_filename_component(_sst_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
include(CMakeFindDependencyMacro)
find_dependency(Threads)
find_path(SSTABLE_GFLAGS_INCLUDE_DIR gflags/gflags.h)
if(NOT TARGET sstable::sstable)
  add_library(sstable::sstable SHARED IMPORTED)
  set_target_properties(sstable::sstable PROPERTIES
    IMPORTED_LOCATION "${_sst_prefix}/@CMAKE_INSTALL_LIBDIR@/libsstable.so.@PROJECT_VERSION@"
    IMPORTED_SONAME "libsstable.so.@PROJECT_VERSION_MAJOR@"
    INTERFACE_INCLUDE_DIRECTORIES "${_sst_prefix}/@CMAKE_INSTALL_INCLUDEDIR@"
    INTERFACE_COMPILE_FEATURES cxx_std_17)
  if(SSTABLE_GFLAGS_INCLUDE_DIR)
    set_property(TARGET sstable::sstable APPEND PROPERTY
                 INTERFACE_INCLUDE_DIRECTORIES "${SSTABLE_GFLAGS_INCLUDE_DIR}")
  endif()
  add_library(sstable::sstable_static INTERFACE IMPORTED)
  set_target_properties(sstable::sstable_static PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_sst_prefix}/@CMAKE_INSTALL_INCLUDEDIR@"
    INTERFACE_COMPILE_FEATURES cxx_std_17
    INTERFACE_LINK_LIBRARIES
      "-Wl,--whole-archive;${_sst_prefix}/@CMAKE_INSTALL_LIBDIR@/libsstable.a;-Wl,--no-whole-archive;snappy;lzo2;gflags;xxhash;z;Threads::Threads;dl;stdc++;m")
endif()
unset(_sst_prefix)
]=] SST_CONFIG_TEXT @ONLY)
file(WRITE ${PROJECT_BINARY_DIR}/sstableConfig.cmake "${SST_CONFIG_TEXT}")
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/sstableConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/sstableConfig.cmake
              ${PROJECT_BINARY_DIR}/sstableConfigVersion.cmake
        DESTINATION ${SST_CMAKE_DIR})

# pkg-config: `pkg-config --cflags --libs sstable`; add --static for
# libsstable.a.
string(CONFIGURE [=[
prefix=${pcfiledir}/../..
libdir=${prefix}/@CMAKE_INSTALL_LIBDIR@
includedir=${prefix}/@CMAKE_INSTALL_INCLUDEDIR@

Name: sstable
Description: Sorted string tables (HFile v1 layout) with C++ and C interfaces
Version: @PROJECT_VERSION@
Requires: gflags
Cflags: -I${includedir}
Libs: -L${libdir} -lsstable
Libs.private: @SST_STATIC_DEPS@
]=] SST_PC_TEXT @ONLY)
file(WRITE ${PROJECT_BINARY_DIR}/sstable.pc "${SST_PC_TEXT}")
install(FILES ${PROJECT_BINARY_DIR}/sstable.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/sstable
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/python3/dist-packages
        FILES_MATCHING PATTERN "*.py" PATTERN "py.typed")
if(TARGET sstable_speedups)
  install(TARGETS sstable_speedups LIBRARY
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/python3/dist-packages/sstable)
endif()
