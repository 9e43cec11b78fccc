# The running program's bundle information comes from these cache variables.
# A variable left empty is an absent key, exactly as a missing plist entry.
set(ONDRIK_BUILD_NUMBER "1" CACHE STRING "Build number (CFBundleVersion)")
set(ONDRIK_BUNDLE_NAME "Ondrik GPG Connector" CACHE STRING "Program name shown as the window title (CFBundleName)")
set(ONDRIK_OPENPGP_APP_GROUP_IDENTIFIER "" CACHE STRING "App Group identifier shared with Ondrik")
set(ONDRIK_CONNECTOR_DOWNLOAD_URL "" CACHE STRING "Connector download page")
set(ONDRIK_CONNECTOR_UPDATE_MANIFEST_URL "" CACHE STRING "Signed update manifest address")
set(ONDRIK_CONNECTOR_UPDATE_PUBLIC_KEY "" CACHE STRING "Ed25519 key that signs update manifests (Base64)")
set(ONDRIK_CLIENT_IDENTIFIER "com.brisolve.ondrik" CACHE STRING "Signing identifier that admitted clients carry")
set(ONDRIK_CLIENT_TEAM_IDENTIFIER "Q5KW3RP9HV" CACHE STRING "Team identifier that admitted clients carry")
set(ONDRIK_CLIENT_TEAM_PUBLIC_KEY "" CACHE STRING "Team Ed25519 public key that signs admitted clients (Base64); empty makes a development key")

include(${CMAKE_CURRENT_LIST_DIR}/DevelopmentTeam.cmake)

set(_bundle_keys
    "CFBundleShortVersionString=PROJECT_VERSION"
    "CFBundleVersion=ONDRIK_BUILD_NUMBER"
    "CFBundleName=ONDRIK_BUNDLE_NAME"
    "ONDRIK_OPENPGP_APP_GROUP_IDENTIFIER=ONDRIK_OPENPGP_APP_GROUP_IDENTIFIER"
    "ONDRIK_CONNECTOR_DOWNLOAD_URL=ONDRIK_CONNECTOR_DOWNLOAD_URL"
    "ONDRIK_CONNECTOR_UPDATE_MANIFEST_URL=ONDRIK_CONNECTOR_UPDATE_MANIFEST_URL"
    "ONDRIK_CONNECTOR_UPDATE_PUBLIC_KEY=ONDRIK_CONNECTOR_UPDATE_PUBLIC_KEY"
    "ONDRIK_CLIENT_IDENTIFIER=ONDRIK_CLIENT_IDENTIFIER"
    "ONDRIK_CLIENT_TEAM_IDENTIFIER=ONDRIK_CLIENT_TEAM_IDENTIFIER"
    "ONDRIK_CLIENT_TEAM_PUBLIC_KEY=ONDRIK_ADMITTED_TEAM_PUBLIC_KEY")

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
