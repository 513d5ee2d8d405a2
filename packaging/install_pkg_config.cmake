# Writes halcydsdk.pc as the library is installed, once the prefix is known
# (an install(CODE) rule of cmake/QuillonInstall.cmake runs it).
#
# Under the system prefix its folders are the plain /usr ones: pkg-config
# leaves those out of the flags it prints, as a compiler searches them anyway
# (and an explicit -I/usr/include would move the system headers ahead of the
# host's own -isystem folders). Under any other prefix they are found from the
# file's own place, so a prefix moved as a whole still works.
#
# In: QUILLON_PC_TEMPLATE (the file with only @QUILLON_PC_PREFIX@ left),
# QUILLON_PC_FOLDER (the pkgconfig folder relative to the prefix), and the
# install's CMAKE_INSTALL_PREFIX and DESTDIR.
string(REGEX REPLACE "(.)/+$" "\\1" _pc_prefix "${CMAKE_INSTALL_PREFIX}")
if(_pc_prefix STREQUAL "/usr")
  set(QUILLON_PC_PREFIX /usr)
else()
  file(RELATIVE_PATH _pc_up "/${QUILLON_PC_FOLDER}" /)
  set(QUILLON_PC_PREFIX "\${pcfiledir}/${_pc_up}")
endif()
set(_pc_file "${CMAKE_INSTALL_PREFIX}/${QUILLON_PC_FOLDER}/halcydsdk.pc")
message(STATUS "Installing: $ENV{DESTDIR}${_pc_file}")
configure_file("${QUILLON_PC_TEMPLATE}" "$ENV{DESTDIR}${_pc_file}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_pc_file}")
