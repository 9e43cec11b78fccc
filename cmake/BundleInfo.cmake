# The running program's bundle information comes from these cache variables.
# A variable left empty is an absent key, exactly as a missing plist entry.
set(ONDRIK_BUILD_NUMBER "1" CACHE STRING "Build number")
set(ONDRIK_BUNDLE_NAME "Ondrik GPG Connector" CACHE STRING "Program name shown as the window title")
set(ONDRIK_CONNECTOR_DOWNLOAD_URL "" CACHE STRING "Connector download page")
set(ONDRIK_CONNECTOR_UPDATE_MANIFEST_URL "" CACHE STRING "Signed update manifest address")
set(ONDRIK_CONNECTOR_UPDATE_PUBLIC_KEY "" CACHE STRING "Ed25519 key that signs update manifests (Base64)")
set(ONDRIK_CLIENT_IDENTIFIER "com.brisolve.ondrik" CACHE STRING "Signing identifier that admitted clients carry")
set(ONDRIK_CLIENT_TEAM_IDENTIFIER "Q5KW3RP9HV" CACHE STRING "Team identifier that admitted clients carry")
set(ONDRIK_CLIENT_TEAM_PUBLIC_KEY "" CACHE STRING "Team Ed25519 public key that signs admitted clients (Base64); empty makes a development key")
set(ONDRIK_FLATPAK_APPLICATION_ID "" CACHE STRING "Flatpak application ID of the main application: whose runtime folder holds the endpoint and what a sandboxed client must run as; empty means ONDRIK_CLIENT_IDENTIFIER")
set(ONDRIK_COMMAND_LINE_CLIENT_IDENTIFIER "com.brisolve.ondrik.gpg-client" CACHE STRING "Signing identifier of ondrik-gpg-client")
set(ONDRIK_ADMIT_COMMAND_LINE_CLIENT "AUTO" CACHE STRING "Admit ondrik-gpg-client: AUTO (development builds only), ON or OFF")
set_property(CACHE ONDRIK_ADMIT_COMMAND_LINE_CLIENT PROPERTY STRINGS AUTO ON OFF)
option(ONDRIK_ADMIT_TRACED_CLIENTS "Development builds only: admit a client a debugger traces" OFF)

# The command-line client is not the main application: anything that can run it could speak
# through it, so a release admits it only when the maker opts in. Only AUTO, ON and OFF are
# taken: anything else would be read as a CMake truth value, where "yes" or "0FF" admits it.
string(TOUPPER "${ONDRIK_ADMIT_COMMAND_LINE_CLIENT}" _admit_setting)
if(NOT _admit_setting MATCHES "^(AUTO|ON|OFF)$")
    message(FATAL_ERROR "ONDRIK_ADMIT_COMMAND_LINE_CLIENT is \"${ONDRIK_ADMIT_COMMAND_LINE_CLIENT}\"; "
                        "it must be AUTO, ON or OFF (in any case).")
endif()
if(_admit_setting STREQUAL "AUTO")
    if(ONDRIK_CLIENT_TEAM_PUBLIC_KEY STREQUAL "")
        set(_admit_command_line_client ON)
    else()
        set(_admit_command_line_client OFF)
    endif()
else()
    set(_admit_command_line_client ${_admit_setting})
endif()
set(ONDRIK_ADMITTED_COMMAND_LINE_CLIENT_IDENTIFIER "")
if(_admit_command_line_client)
    set(ONDRIK_ADMITTED_COMMAND_LINE_CLIENT_IDENTIFIER "${ONDRIK_COMMAND_LINE_CLIENT_IDENTIFIER}")
endif()

set(ONDRIK_ADMIT_TRACED_CLIENTS_SETTING "")
if(ONDRIK_ADMIT_TRACED_CLIENTS)
    if(NOT ONDRIK_CLIENT_TEAM_PUBLIC_KEY STREQUAL "")
        message(FATAL_ERROR "ONDRIK_ADMIT_TRACED_CLIENTS is for development builds; a build with "
                            "ONDRIK_CLIENT_TEAM_PUBLIC_KEY never admits a traced client.")
    endif()
    set(ONDRIK_ADMIT_TRACED_CLIENTS_SETTING "1")
endif()

# The client library admits no one, so it needs no team key.
if(ONDRIK_CLIENT_LIBRARY_ONLY)
    set(ONDRIK_ADMITTED_TEAM_PUBLIC_KEY "${ONDRIK_CLIENT_TEAM_PUBLIC_KEY}")
else()
    include(${CMAKE_CURRENT_LIST_DIR}/DevelopmentTeam.cmake)
endif()

set(_bundle_keys
    "ONDRIK_VERSION=PROJECT_VERSION"
    "ONDRIK_BUILD_NUMBER=ONDRIK_BUILD_NUMBER"
    "ONDRIK_BUNDLE_NAME=ONDRIK_BUNDLE_NAME"
    "ONDRIK_CONNECTOR_DOWNLOAD_URL=ONDRIK_CONNECTOR_DOWNLOAD_URL"
    "ONDRIK_CONNECTOR_UPDATE_MANIFEST_URL=ONDRIK_CONNECTOR_UPDATE_MANIFEST_URL"
    "ONDRIK_CONNECTOR_UPDATE_PUBLIC_KEY=ONDRIK_CONNECTOR_UPDATE_PUBLIC_KEY"
    "ONDRIK_CLIENT_IDENTIFIER=ONDRIK_CLIENT_IDENTIFIER"
    "ONDRIK_CLIENT_TEAM_IDENTIFIER=ONDRIK_CLIENT_TEAM_IDENTIFIER"
    "ONDRIK_CLIENT_TEAM_PUBLIC_KEY=ONDRIK_ADMITTED_TEAM_PUBLIC_KEY"
    "ONDRIK_ADMITTED_COMMAND_LINE_CLIENT_IDENTIFIER=ONDRIK_ADMITTED_COMMAND_LINE_CLIENT_IDENTIFIER"
    "ONDRIK_FLATPAK_APPLICATION_ID=ONDRIK_FLATPAK_APPLICATION_ID"
    "ONDRIK_ADMIT_TRACED_CLIENTS=ONDRIK_ADMIT_TRACED_CLIENTS_SETTING")

set(ONDRIK_BUNDLE_ENTRIES "")
foreach(_entry IN LISTS _bundle_keys)
    string(REPLACE "=" ";" _pair "${_entry}")
    list(GET _pair 0 _key)
    list(GET _pair 1 _variable)
    if(NOT "${${_variable}}" STREQUAL "")
        string(APPEND ONDRIK_BUNDLE_ENTRIES
            "        {\"${_key}\", std::string(R\"ondrik(${${_variable}})ondrik\")},\n")
    endif()
endforeach()

configure_file(${CMAKE_CURRENT_LIST_DIR}/MainBundleInfo.cpp.in
               ${CMAKE_BINARY_DIR}/generated/MainBundleInfo.cpp @ONLY)
