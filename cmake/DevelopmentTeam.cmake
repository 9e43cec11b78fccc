# A development build admits clients signed by a team key of its own, made once per build
# directory at configure time; a release build is given the maker's public key
# (ONDRIK_CLIENT_TEAM_PUBLIC_KEY) and never holds a secret key.
set(ONDRIK_ADMITTED_TEAM_PUBLIC_KEY "${ONDRIK_CLIENT_TEAM_PUBLIC_KEY}")
set(ONDRIK_DEVELOPMENT_TEAM_SECRET_KEY "")

if(ONDRIK_CLIENT_TEAM_PUBLIC_KEY STREQUAL "")
    set(_team_directory ${CMAKE_BINARY_DIR}/development-team)
    set(_secret_key ${_team_directory}/team.secret)
    set(_public_key ${_team_directory}/team.public)
    if(NOT EXISTS ${_secret_key} OR NOT EXISTS ${_public_key})
        # The signing tool itself makes the pair; it is built here because the
        # key must be known before the connector's bundle is generated.
        file(MAKE_DIRECTORY ${_team_directory})
        try_compile(_tool_built ${_team_directory}/tool-build
            SOURCES ${PROJECT_SOURCE_DIR}/tools/ondrik-codesign.cpp
                    ${PROJECT_SOURCE_DIR}/src/platform/BundleInfo.cpp
                    ${PROJECT_SOURCE_DIR}/src/platform/ClientRequirement.cpp
                    ${PROJECT_SOURCE_DIR}/src/platform/CodeSignature.cpp
                    ${PROJECT_SOURCE_DIR}/src/platform/FlatpakInfo.cpp
                    ${PROJECT_SOURCE_DIR}/src/platform/PrivateFile.cpp
                    ${PROJECT_SOURCE_DIR}/src/platform/SecureBytes.cpp
                    ${PROJECT_SOURCE_DIR}/src/platform/SecureMemory.cpp
                    ${PROJECT_SOURCE_DIR}/src/platform/SigningFile.cpp
                    ${PROJECT_SOURCE_DIR}/src/platform/TeamKeyFile.cpp
                    ${PROJECT_SOURCE_DIR}/src/platform/TeamKeyPair.cpp
            CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${PROJECT_SOURCE_DIR}/src"
            LINK_LIBRARIES Sodium::Sodium
            CXX_STANDARD 20
            CXX_STANDARD_REQUIRED ON
            OUTPUT_VARIABLE _tool_log
            COPY_FILE ${_team_directory}/ondrik-codesign)
        if(NOT _tool_built)
            message(FATAL_ERROR "The signing tool for the development team key did not build:\n${_tool_log}")
        endif()
        file(REMOVE ${_secret_key} ${_public_key})
        execute_process(
            COMMAND ${_team_directory}/ondrik-codesign keygen
                    --secret-key ${_secret_key} --public-key ${_public_key}
            RESULT_VARIABLE _keygen_status
            ERROR_VARIABLE _keygen_errors)
        file(REMOVE ${_team_directory}/ondrik-codesign)
        file(REMOVE_RECURSE ${_team_directory}/tool-build)
        if(NOT _keygen_status EQUAL 0)
            message(FATAL_ERROR "The development team key could not be made: ${_keygen_errors}")
        endif()
        message(STATUS "Made a development team key in ${_team_directory}")
    endif()
    file(STRINGS ${_public_key} ONDRIK_ADMITTED_TEAM_PUBLIC_KEY LIMIT_COUNT 1)
    set(ONDRIK_DEVELOPMENT_TEAM_SECRET_KEY ${_secret_key})
endif()

# Signs a client program after each build with the development team key, as the main
# application unless another identifier is given; release builds leave signing to the maker.
function(ondrik_sign_for_development target)
    set(_identifier ${ONDRIK_CLIENT_IDENTIFIER})
    if(ARGC GREATER 1)
        set(_identifier ${ARGV1})
    endif()
    if(ONDRIK_DEVELOPMENT_TEAM_SECRET_KEY)
        add_custom_command(TARGET ${target} POST_BUILD
            COMMAND ondrik-codesign sign --secret-key ${ONDRIK_DEVELOPMENT_TEAM_SECRET_KEY}
                    --identifier ${_identifier} --team ${ONDRIK_CLIENT_TEAM_IDENTIFIER}
                    $<TARGET_FILE:${target}>
            VERBATIM)
        add_dependencies(${target} ondrik-codesign)
    endif()
endfunction()
