# Installed layout and the Debian packages, one set of rules for both: the connector (its
# programs, unit, desktop files and man pages) and, with the client library's files from
# InstallClientLibrary.cmake, the development package, which also holds the maker's signing tools.
include(GNUInstallDirs)

set(ONDRIK_APP_ID "com.brisolve.ondrik.gpgconnector")

install(TARGETS ondrik-gpg-connector ondrik-gpg-client RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT connector)
# The window and the update check, which the connector loads from here, relative to itself.
install(TARGETS ondrik_desktop_module LIBRARY DESTINATION ${ONDRIK_PRIVATE_LIBDIR} COMPONENT connector)
install(TARGETS ondrik-codesign ondrik-update-sign RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT development)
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
    " COMPONENT connector)
endif()

# Strings.cpp looks for <bin>/../share/locale, then here: both true when installed.
install(DIRECTORY ${CMAKE_BINARY_DIR}/share/locale/ DESTINATION ${CMAKE_INSTALL_DATADIR}/locale
        COMPONENT connector)

install(FILES data/${ONDRIK_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
        COMPONENT connector)
configure_file(data/${ONDRIK_APP_ID}.metainfo.xml.in ${CMAKE_BINARY_DIR}/${ONDRIK_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/${ONDRIK_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo
        COMPONENT connector)
install(FILES data/icons/${ONDRIK_APP_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT connector)
foreach(_size 16 32 48 64 128 256)
    install(FILES data/icons/${_size}/${ONDRIK_APP_ID}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}x${_size}/apps
            COMPONENT connector)
endforeach()

# The socket lies in the folder of the application the build serves, chosen as the connector
# chooses it (endpointApplicationID): the Flatpak application ID, else the client identifier,
# when it is a valid application ID, else the built-in one.
set(ONDRIK_ACTIVATION_APPLICATION_ID "com.brisolve.ondrik")
set(_application_id_element "[A-Za-z_-][A-Za-z0-9_-]*")
foreach(_candidate IN ITEMS "${ONDRIK_FLATPAK_APPLICATION_ID}" "${ONDRIK_CLIENT_IDENTIFIER}")
    string(LENGTH "${_candidate}" _candidate_length)
    if(_candidate_length LESS_EQUAL 255 AND _candidate MATCHES
       "^${_application_id_element}\\.${_application_id_element}(\\.${_application_id_element})+$")
        set(ONDRIK_ACTIVATION_APPLICATION_ID "${_candidate}")
        break()
    endif()
endforeach()
set(ONDRIK_ACTIVATION_SOCKET_NAME "GPGConnector.socket")
configure_file(data/ondrik-gpg-connector.socket.in
               ${CMAKE_BINARY_DIR}/systemd/ondrik-gpg-connector.socket @ONLY)

# systemd looks for user units under lib/, never under a multiarch libdir.
install(FILES data/ondrik-gpg-connector.service ${CMAKE_BINARY_DIR}/systemd/ondrik-gpg-connector.socket
        DESTINATION lib/systemd/user COMPONENT connector)

# Installed compressed, as Debian requires; man reads them either way.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(_man_pages "")
set(_man_page_components ondrik-gpg-connector=connector ondrik-gpg-client=connector
    ondrik-codesign=development ondrik-update-sign=development)
# The English pages lie in man/, each translation in man/LANGUAGE/, installed where man looks
# for the reader's language.
foreach(_folder IN ITEMS man man/de)
    string(REGEX REPLACE "^man" "${CMAKE_INSTALL_MANDIR}" _destination ${_folder})
    foreach(_entry IN LISTS _man_page_components)
        string(REPLACE "=" ";" _pair "${_entry}")
        list(GET _pair 0 _page)
        list(GET _pair 1 _component)
        set(_compressed ${CMAKE_BINARY_DIR}/${_folder}/${_page}.1.gz)
        # -n leaves out the name and time, so two builds give the same bytes.
        add_custom_command(OUTPUT ${_compressed}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/${_folder}
            COMMAND ${GZIP_EXECUTABLE} -9n -c ${PROJECT_SOURCE_DIR}/${_folder}/${_page}.1 > ${_compressed}
            DEPENDS ${PROJECT_SOURCE_DIR}/${_folder}/${_page}.1)
        list(APPEND _man_pages ${_compressed})
        install(FILES ${_compressed} DESTINATION ${_destination}/man1
                COMPONENT ${_component})
    endforeach()
endforeach()
add_custom_target(man_pages ALL DEPENDS ${_man_pages})

# Debian wants a copyright file and a compressed changelog for every package.
set(ONDRIK_DEVELOPMENT_PACKAGE libondrik-gpg-client-dev)
configure_file(data/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz
    COMMAND ${GZIP_EXECUTABLE} -9nkf ${CMAKE_BINARY_DIR}/debian/changelog.Debian
    DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.Debian)
add_custom_target(debian_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz)
foreach(_package_component ondrik-gpg-connector=connector ${ONDRIK_DEVELOPMENT_PACKAGE}=development)
    string(REPLACE "=" ";" _pair "${_package_component}")
    list(GET _pair 0 _package)
    list(GET _pair 1 _component)
    install(FILES data/debian/copyright ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${_package} COMPONENT ${_component})
endforeach()
# The signature is data that must lie beside its program, not a program of its own.
install(FILES data/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME ondrik-gpg-connector COMPONENT connector)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL connector development)
set(CPACK_PACKAGE_NAME ondrik-gpg-connector)
set(CPACK_PACKAGE_VENDOR "Brisolve")
set(CPACK_PACKAGE_CONTACT "Brisolve <support@brisolve.com>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://brisolve.com/ondrik")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ONDRIK_BUILD_NUMBER})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_CONNECTOR_PACKAGE_NAME ondrik-gpg-connector)
set(CPACK_DEBIAN_CONNECTOR_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_CONNECTOR_DESCRIPTION "makes the user's GnuPG available to Ondrik
A desktop companion that serves the Ondrik main application over a private
socket with the user's own GnuPG keyring: list, import and export public
keys, encrypt, decrypt, sign and verify, and confirmed changes to private
keys. Private keys and passphrases never leave GnuPG.")
# GPGME is opened at run time and gpg, gpg-agent and pinentry are programs, so
# no linked library names them; the Qt platform plugins are loaded the same way, and the
# update check needs the system's certificate authorities.
# deb-systemd-helper enables the activation socket for every user (--user since 1.52).
set(CPACK_DEBIAN_CONNECTOR_PACKAGE_DEPENDS "${ONDRIK_GPGME_PACKAGE}, gnupg, gpg-agent, \
pinentry-curses | pinentry, qt6-qpa-plugins, ca-certificates, init-system-helpers (>= 1.52)")
set(CPACK_DEBIAN_CONNECTOR_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/data/debian/postinst;${PROJECT_SOURCE_DIR}/data/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${ONDRIK_DEVELOPMENT_PACKAGE})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "client library of the Ondrik GPG Connector
The static library, headers, pkg-config file and CMake package with which
a main application reaches the Ondrik GPG Connector over its private
socket, and the maker's tools that sign the application for admission and
sign update manifests.")
# The archive links libsodium, which an application's build must find.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libsodium-dev")
include(CPack)
