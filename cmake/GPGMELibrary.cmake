# The installed GPGME, which the connector opens at run time: the name the loader
# opens (libgpgme.so.11, or .45 for GPGME 2) and the package that holds it, which
# is renamed between releases (libgpgme11, libgpgme11t64, libgpgme45).
find_library(ONDRIK_GPGME_LIBRARY NAMES gpgme REQUIRED)
file(REAL_PATH "${ONDRIK_GPGME_LIBRARY}" _gpgme_file)
string(REGEX REPLACE "^(.*/libgpgme\\.so\\.[0-9]+)(\\.[0-9.]+)?$" "\\1" ONDRIK_GPGME_SONAME_PATH
    "${_gpgme_file}")
set(ONDRIK_GPGME_PACKAGE libgpgme11)
execute_process(COMMAND dpkg-query -S "${_gpgme_file}"
    OUTPUT_VARIABLE _gpgme_owner ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
if(_gpgme_owner MATCHES "^([a-z0-9.+-]+)(:[a-z0-9]+)?: ")
    set(ONDRIK_GPGME_PACKAGE ${CMAKE_MATCH_1})
endif()
