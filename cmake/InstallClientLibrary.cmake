# The client library's development files: the one archive, the public headers, the pkg-config
# file and the CMake package, all of the "development" component (the Debian development
# package). A client-only build installs these alone.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# One archive instead of the project libraries the client pulls in, so a main application links
# a single -l and cannot mix parts of different builds. The connector's own parts (admission,
# handler, engine, code signing, the login item) stay out.
add_library(ondrik_gpg_client_archive STATIC
    $<TARGET_OBJECTS:ondrik_client>
    $<TARGET_OBJECTS:ondrik_transport>
    $<TARGET_OBJECTS:ondrik_protocol>
    $<TARGET_OBJECTS:ondrik_platform_core>)
set_target_properties(ondrik_gpg_client_archive PROPERTIES
    OUTPUT_NAME ondrik-gpg-client LINKER_LANGUAGE CXX)
install(TARGETS ondrik_gpg_client_archive ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        COMPONENT development)

install(DIRECTORY include/ondrik/gpg-client DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ondrik
        COMPONENT development)
# The prefix is only known at install time: cmake --install --prefix and CPack both change it.
configure_file(cmake/ondrik-gpg-client.pc.in ${CMAKE_BINARY_DIR}/ondrik-gpg-client.pc.in @ONLY)
install(CODE "
    file(READ \"${CMAKE_BINARY_DIR}/ondrik-gpg-client.pc.in\" _pc)
    string(REPLACE \"%INSTALL_PREFIX%\" \"\${CMAKE_INSTALL_PREFIX}\" _pc \"\${_pc}\")
    file(WRITE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/ondrik-gpg-client.pc\" \"\${_pc}\")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES
         \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/ondrik-gpg-client.pc\")
" COMPONENT development)

# find_package(OndrikGPGClient CONFIG) gives Ondrik::GPGClient; its paths are found relative to
# the package's own folder, so the installed tree may move.
set(_package_directory ${CMAKE_INSTALL_LIBDIR}/cmake/OndrikGPGClient)
configure_package_config_file(cmake/OndrikGPGClientConfig.cmake.in
    ${CMAKE_BINARY_DIR}/OndrikGPGClientConfig.cmake
    INSTALL_DESTINATION ${_package_directory}
    PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
# Before 1.0 a minor release may change the library's interface.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/OndrikGPGClientConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/OndrikGPGClientConfig.cmake
              ${CMAKE_BINARY_DIR}/OndrikGPGClientConfigVersion.cmake
        DESTINATION ${_package_directory} COMPONENT development)
