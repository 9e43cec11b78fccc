# Installed layout and the Debian package, one set of rules for both.
include(GNUInstallDirs)

set(ONDRIK_APP_ID "com.brisolve.ondrik.gpgconnector")

install(TARGETS ondrik-gpg-connector ondrik-gpg-client ondrik-codesign ondrik-update-sign
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The connector admits the client only with its detached signature beside it.
# A development build signs the installed copy again, since stripping (cpack,
# cmake --install --strip) changes the executable; a release is signed by the maker.
if(ONDRIK_DEVELOPMENT_TEAM_SECRET_KEY)
    install(CODE "
        set(_client \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/ondrik-gpg-client\")
        execute_process(
            COMMAND \"$<TARGET_FILE:ondrik-codesign>\" sign
                    --secret-key \"${ONDRIK_DEVELOPMENT_TEAM_SECRET_KEY}\"
                    --identifier \"${ONDRIK_COMMAND_LINE_CLIENT_IDENTIFIER}\" --team \"${ONDRIK_CLIENT_TEAM_IDENTIFIER}\"
                    \"\${_client}\"
            COMMAND_ERROR_IS_FATAL ANY)
        list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_client}.ondrik-signature\")
    ")
endif()

# One archive instead of the four project libraries the client pulls in, so a
# main application links a single -l and cannot mix parts of different builds. The
# connector's own parts (admission, handler, engine) stay out.
add_library(ondrik_gpg_client_archive STATIC
    $<TARGET_OBJECTS:ondrik_client>
    $<TARGET_OBJECTS:ondrik_transport>
    $<TARGET_OBJECTS:ondrik_protocol>
    $<TARGET_OBJECTS:ondrik_platform_core>)
set_target_properties(ondrik_gpg_client_archive PROPERTIES
    OUTPUT_NAME ondrik-gpg-client LINKER_LANGUAGE CXX)
install(TARGETS ondrik_gpg_client_archive ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

# The client header and the few project headers it includes, under their usual paths.
set(_include_root ${CMAKE_INSTALL_INCLUDEDIR}/ondrik-gpg-client)
install(FILES client/GPGConnectorClient.h DESTINATION ${_include_root}/client)
install(FILES src/platform/FileDescriptor.h src/platform/Result.h src/platform/SecureBytes.h
        DESTINATION ${_include_root}/platform)
install(FILES src/protocol/ConnectorLimits.h DESTINATION ${_include_root}/protocol)
install(FILES src/service/FrameCodec.h src/service/RequestByteBudget.h
    DESTINATION ${_include_root}/service)

# The prefix is only known at install time: cmake --install --prefix and CPack both change it.
configure_file(cmake/ondrik-gpg-client.pc.in ${CMAKE_BINARY_DIR}/ondrik-gpg-client.pc.in @ONLY)
install(CODE "
    file(READ \"${CMAKE_BINARY_DIR}/ondrik-gpg-client.pc.in\" _pc)
    string(REPLACE \"%INSTALL_PREFIX%\" \"\${CMAKE_INSTALL_PREFIX}\" _pc \"\${_pc}\")
    file(WRITE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/ondrik-gpg-client.pc\" \"\${_pc}\")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES
         \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/ondrik-gpg-client.pc\")
")

# Strings.cpp looks for <bin>/../share/locale, then here: both true when installed.
install(DIRECTORY ${CMAKE_BINARY_DIR}/share/locale/ DESTINATION ${CMAKE_INSTALL_DATADIR}/locale)

install(FILES data/${ONDRIK_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
configure_file(data/${ONDRIK_APP_ID}.metainfo.xml.in ${CMAKE_BINARY_DIR}/${ONDRIK_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/${ONDRIK_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES data/icons/${ONDRIK_APP_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(_size 16 32 48 64 128 256)
    install(FILES data/icons/${_size}/${ONDRIK_APP_ID}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}x${_size}/apps)
endforeach()

# systemd looks for user units under lib/, never under a multiarch libdir.
install(FILES data/ondrik-gpg-connector.service DESTINATION lib/systemd/user)

# Installed compressed, as Debian requires; man reads them either way.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(_man_pages "")
foreach(_page ondrik-gpg-connector ondrik-gpg-client ondrik-codesign ondrik-update-sign)
    set(_compressed ${CMAKE_BINARY_DIR}/man/${_page}.1.gz)
    # -n leaves out the name and time, so two builds give the same bytes.
    add_custom_command(OUTPUT ${_compressed}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
        COMMAND ${GZIP_EXECUTABLE} -9n -c ${PROJECT_SOURCE_DIR}/man/${_page}.1 > ${_compressed}
        DEPENDS ${PROJECT_SOURCE_DIR}/man/${_page}.1)
    list(APPEND _man_pages ${_compressed})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${_man_pages})
install(FILES ${_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Debian wants a copyright file and a compressed changelog for every package.
set(_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/ondrik-gpg-connector)
install(FILES data/debian/copyright DESTINATION ${_doc_dir})
configure_file(data/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz
    COMMAND ${GZIP_EXECUTABLE} -9nkf ${CMAKE_BINARY_DIR}/debian/changelog.Debian
    DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.Debian)
add_custom_target(debian_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz)
install(FILES ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz DESTINATION ${_doc_dir})
# The signature is data that must lie beside its program, not a program of its own.
install(FILES data/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME ondrik-gpg-connector)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ondrik-gpg-connector)
set(CPACK_PACKAGE_VENDOR "Brisolve")
set(CPACK_PACKAGE_CONTACT "Brisolve <support@brisolve.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "makes the user's GnuPG available to Ondrik")
set(CPACK_PACKAGE_DESCRIPTION "A desktop companion that serves the Ondrik main application over a private
socket with the user's own GnuPG keyring: list, import and export public
keys, encrypt, decrypt, sign and verify, and confirmed changes to private
keys. Private keys and passphrases never leave GnuPG.")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://brisolve.com/ondrik")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ONDRIK_BUILD_NUMBER})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# GPGME is opened at run time and gpg, gpg-agent and pinentry are programs, so
# no linked library names them; the Qt platform plugins are loaded the same way, and the
# update check needs the system's certificate authorities.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${ONDRIK_GPGME_PACKAGE}, gnupg, gpg-agent, \
pinentry-curses | pinentry, qt6-qpa-plugins, ca-certificates")
include(CPack)
