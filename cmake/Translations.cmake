# Compiled string tables go to <build>/share/locale, the same place relative to
# the executable as in an installed tree, so one lookup rule serves both.
set(ONDRIK_TEXT_DOMAIN "ondrik-gpg-connector")
file(GLOB ONDRIK_PO_FILES ${PROJECT_SOURCE_DIR}/po/*.po)
set(_mo_files "")
foreach(_po IN LISTS ONDRIK_PO_FILES)
    get_filename_component(_lang ${_po} NAME_WE)
    set(_mo ${CMAKE_BINARY_DIR}/share/locale/${_lang}/LC_MESSAGES/${ONDRIK_TEXT_DOMAIN}.mo)
    add_custom_command(OUTPUT ${_mo}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/share/locale/${_lang}/LC_MESSAGES
        COMMAND ${MSGFMT_EXECUTABLE} --check -o ${_mo} ${_po}
        DEPENDS ${_po}
        COMMENT "Compiling ${_lang} string table")
    list(APPEND _mo_files ${_mo})
endforeach()
add_custom_target(translations ALL DEPENDS ${_mo_files})
