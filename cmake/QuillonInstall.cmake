# How the program is installed and packaged as a desktop program: every
# install() rule and the Debian package's settings are here, after all targets
# exist. Installed, the program writes nothing beside itself: the per-user
# folders are the desktop's; what lies under the prefix is only read.
#
#   cmake --install <build> --prefix <prefix>                        the program, the library, their data
#   cmake --install <build> --prefix <prefix> --component standins   the stand-in service and engine
#   bash scripts/package.sh                                          the .deb (Release, prefix /usr)
#
# The stand-ins are development programs: they are never part of the default
# install nor of the package.

# Libraries go to the multiarch folder on Debian whatever the prefix (GNUInstallDirs
# only does so for /usr), so a tree's install and its package agree.
if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /etc/debian_version)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries")
endif()
include(GNUInstallDirs)

set(QUILLON_PACKAGE quillon-lite)
set(QUILLON_PROGRAM QuillonLiteInner)
# Read-only data (the deployment defaults under txt/, read after the person's
# and the machine's configuration folders) and the helpers the program starts
# or loads, in the program's folders: the name it uses below share/ and the
# XDG base folders.
set(QUILLON_FOLDER_NAME quillon)
set(QUILLON_DATA_DIR ${CMAKE_INSTALL_DATADIR}/${QUILLON_FOLDER_NAME})
set(QUILLON_HELPER_DIR ${CMAKE_INSTALL_LIBEXECDIR}/${QUILLON_FOLDER_NAME})
# Halcydsdk's simulated system is its private library, not one for others to link.
set(QUILLON_HALCYD_PRIVATE_DIR ${CMAKE_INSTALL_LIBDIR}/halcydsdk)

# The program looks for them relative to its own folder, so a prefix moved as
# a whole still works (platform/install_layout.cpp).
file(RELATIVE_PATH _data_from_bin ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_DATADIR}/${QUILLON_FOLDER_NAME})
file(RELATIVE_PATH _helpers_from_bin ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBEXECDIR}/${QUILLON_FOLDER_NAME})
target_compile_definitions(platform PRIVATE QUILLON_DATA_FROM_BIN="${_data_from_bin}"
                                            QUILLON_HELPERS_FROM_BIN="${_helpers_from_bin}")

set(_staged ${CMAKE_BINARY_DIR}/packaging)

# The program and its deployment defaults.
install(TARGETS ${QUILLON_PROGRAM} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/txt/ DESTINATION ${QUILLON_DATA_DIR}/txt COMPONENT program)

# The desktop entry and the icon theme's sizes of the program's own icon.
configure_file(${PROJECT_SOURCE_DIR}/packaging/quillon-lite.desktop.in ${_staged}/${QUILLON_PACKAGE}.desktop @ONLY)
install(FILES ${_staged}/${QUILLON_PACKAGE}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
        COMPONENT program)
add_executable(quillon_icon_sizes ${PROJECT_SOURCE_DIR}/packaging/icon_sizes.cpp)
target_compile_options(quillon_icon_sizes PRIVATE ${QUILLON_WARNINGS})
target_link_libraries(quillon_icon_sizes PRIVATE Qt5::Gui)
set(_icon ${PROJECT_SOURCE_DIR}/resources/zq_lite/icons/quillon_lite.ico)
set(_icon_sizes 16 22 24 32 48 64 128 256)
set(_icon_files)
foreach(_size IN LISTS _icon_sizes)
  list(APPEND _icon_files ${_staged}/hicolor/${_size}x${_size}/apps/${QUILLON_PACKAGE}.png)
endforeach()
# Qt's plugin loader keeps what it loaded for the life of the process; the
# sanitizer build's leak check would fail the build step on it.
add_custom_command(OUTPUT ${_icon_files}
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
          $<TARGET_FILE:quillon_icon_sizes> ${_icon} ${_staged}/hicolor ${QUILLON_PACKAGE}
  DEPENDS quillon_icon_sizes ${_icon}
  COMMENT "Icon theme sizes of the program's icon")
add_custom_target(quillon_icons ALL DEPENDS ${_icon_files})
install(DIRECTORY ${_staged}/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons COMPONENT program)

# Halcydsdk for other programs: the shared library with its SONAME, the headers
# a host includes, and a pkg-config file that finds both from wherever the
# prefix lies.
set_target_properties(Halcydsdk PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
                                           INSTALL_RPATH "$ORIGIN/halcydsdk")
set_target_properties(halcyd_sim PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
install(TARGETS Halcydsdk LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT program NAMELINK_COMPONENT program)
install(TARGETS halcyd_sim LIBRARY DESTINATION ${QUILLON_HALCYD_PRIVATE_DIR} COMPONENT program NAMELINK_SKIP)
# The library starts its guardian from its private folder beside itself.
if(TARGET halcyd_guardian)
  install(TARGETS halcyd_guardian RUNTIME DESTINATION ${QUILLON_HALCYD_PRIVATE_DIR} COMPONENT program)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/halcydsdk/interfaces.h ${PROJECT_SOURCE_DIR}/halcydsdk/wire_types.h
              ${PROJECT_SOURCE_DIR}/halcydsdk/virtual_device_names.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/halcydsdk COMPONENT program)
# The prefix is known only as it is installed (cmake --install --prefix, or
# the package's /usr): the template keeps its place to be filled then.
set(QUILLON_PC_PREFIX "@QUILLON_PC_PREFIX@")
configure_file(${PROJECT_SOURCE_DIR}/packaging/halcydsdk.pc.in ${_staged}/halcydsdk.pc.in @ONLY)
install(CODE "set(QUILLON_PC_TEMPLATE \"${_staged}/halcydsdk.pc.in\")
set(QUILLON_PC_FOLDER \"${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
include(\"${PROJECT_SOURCE_DIR}/packaging/install_pkg_config.cmake\")" COMPONENT program)

# The stand-in local service (under the image names the program looks for) and
# the stand-in streaming engine, for trying the installed program without the
# real ones.
install(TARGETS QuillonLiteService QuillonService QuillonServer streamer
        RUNTIME DESTINATION ${QUILLON_HELPER_DIR} COMPONENT standins EXCLUDE_FROM_ALL
        LIBRARY DESTINATION ${QUILLON_HELPER_DIR} COMPONENT standins EXCLUDE_FROM_ALL)

# What a Debian package carries besides the program: its copyright, its
# change log (compressed as dpkg expects) and the lintian overrides, each with
# its reason in the file.
set(_doc ${CMAKE_INSTALL_DATADIR}/doc/${QUILLON_PACKAGE})
add_custom_command(OUTPUT ${_staged}/changelog.gz
  COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog > ${_staged}/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)
add_custom_target(quillon_changelog ALL DEPENDS ${_staged}/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${_staged}/changelog.gz DESTINATION ${_doc}
        COMPONENT program)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME ${QUILLON_PACKAGE} COMPONENT program)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${QUILLON_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Quillon maintainers <maintainers@users.noreply.c-seed-d402dc3e.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "remote assistance client, lite edition")
# CPack indents the lines itself and writes an empty one as " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Lets a trusted person see and control this computer through the remote
assistance service, and shares the clipboard and dragged files with them.

Also carries Halcydsdk, the library that gives the service a virtual
speaker and microphone on the desktop's sound server, with its header and
pkg-config file.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The install rules see the package's own prefix, /usr, with the staging
# folder as DESTDIR (the pkg-config file is written for the prefix it lands in).
set(CPACK_SET_DESTDIR ON)
# In that mode the package's files land below this prefix, whatever the
# tree's own install prefix (a test tree's /usr/local).
set(CPACK_INSTALL_PREFIX ${CPACK_PACKAGING_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The run-time dependencies are what dpkg-shlibdeps finds the binaries need.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The program draws its texts with these fonts' glyphs (Chinese and Latin) and
# offers the peer's files to other programs through fusermount3.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-wqy-microhei, fonts-dejavu-core, fuse3")
# The shared library others link, for dpkg-shlibdeps of their packages (the
# simulated system beside it is private), and ldconfig run by dpkg's trigger
# rather than by maintainer scripts (the package has none).
configure_file(${PROJECT_SOURCE_DIR}/packaging/deb/shlibs.in ${_staged}/deb/shlibs @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_staged}/deb/shlibs ${PROJECT_SOURCE_DIR}/packaging/deb/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# CPack adds postinst and postrm calling ldconfig, which the trigger replaces.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/deb/drop_ldconfig_scripts.cmake)
set(CPACK_STRIP_FILES ON)
include(CPack)
