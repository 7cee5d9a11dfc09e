# External libraries, all from Debian packages (scripts/install_deps.sh).
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LZO2 REQUIRED IMPORTED_TARGET lzo2)
pkg_check_modules(SNAPPY REQUIRED IMPORTED_TARGET snappy)
pkg_check_modules(GFLAGS REQUIRED IMPORTED_TARGET gflags)
# XXH3 for the optional block checksums.
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
if(SSTABLE_TESTS)
  find_package(GTest REQUIRED)
endif()

set(SST_EXTERNAL_LIBS ZLIB::ZLIB PkgConfig::LZO2 PkgConfig::SNAPPY
    PkgConfig::GFLAGS PkgConfig::XXHASH Threads::Threads ${CMAKE_DL_LIBS})
