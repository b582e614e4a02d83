# Install layout and the Debian package (cpack -G DEB in the build folder).
# Installed: the desktop program, its menu entry, icons, AppStream data, manual page and
# Debian documentation, a systemd user service and timer for a daily liked re-sync (not
# enabled), and the demo service for a build made for the demo's addresses.
# The tests stay in the build folder.
set(QINGFENG_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(QINGFENG_APPSTREAM_ID org.qingfeng.downloader)
set(QINGFENG_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${PROJECT_NAME})

set(QINGFENG_MAINTAINER "Qingfeng Downloader developers <maintainers@qingfeng-downloader.org>"
    CACHE STRING "Name <address> of the package's maintainer: the Maintainer field, changelog and copyright")
if(NOT QINGFENG_MAINTAINER MATCHES "^[^<>]+ <([^<>@ ]+@[^<>@ ]+\\.[^<>@ ]+)>$")
    message(FATAL_ERROR "QINGFENG_MAINTAINER is \"${QINGFENG_MAINTAINER}\"; it must be "
                        "\"Name <user@host.domain>\"")
endif()
set(QINGFENG_MAINTAINER_ADDRESS "${CMAKE_MATCH_1}")
if(QINGFENG_MAINTAINER_ADDRESS MATCHES "@(localhost|localdomain)$|\\.(localhost|localdomain)$")
    message(FATAL_ERROR "QINGFENG_MAINTAINER's address ${QINGFENG_MAINTAINER_ADDRESS} reaches nobody")
endif()
set(QINGFENG_DEB_RELEASE 1)
set(QINGFENG_DEB_VERSION ${PROJECT_VERSION}-${QINGFENG_DEB_RELEASE})

# Generated files: the copyright carries the license text indented as DEP-5 wants, the
# changelog and manual page go in compressed without a time stamp (gzip -9n).
set(_gen ${PROJECT_BINARY_DIR}/packaging)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE _license)
string(REGEX REPLACE "\n+$" "" _license "${_license}")
string(REGEX REPLACE "\n\n" "\n.\n" _license "${_license}")
string(REGEX REPLACE "\n" "\n " QINGFENG_LICENSE_TEXT " ${_license}")
configure_file(${QINGFENG_PACKAGING_DIR}/copyright.in ${_gen}/copyright @ONLY)
configure_file(${QINGFENG_PACKAGING_DIR}/changelog.in ${_gen}/changelog.Debian @ONLY)
configure_file(${QINGFENG_PACKAGING_DIR}/qingfeng-downloader.1.in ${_gen}/qingfeng-downloader.1 @ONLY)
configure_file(${QINGFENG_PACKAGING_DIR}/qingfeng-downloader-sync.service.in
               ${_gen}/qingfeng-downloader-sync.service @ONLY)
configure_file(${QINGFENG_PACKAGING_DIR}/${QINGFENG_APPSTREAM_ID}.metainfo.xml.in
               ${_gen}/${QINGFENG_APPSTREAM_ID}.metainfo.xml @ONLY)
find_program(QINGFENG_GZIP gzip REQUIRED)
foreach(_file changelog.Debian qingfeng-downloader.1)
    add_custom_command(OUTPUT ${_gen}/${_file}.gz
                       COMMAND ${QINGFENG_GZIP} -9n -c ${_gen}/${_file} > ${_gen}/${_file}.gz
                       DEPENDS ${_gen}/${_file}
                       VERBATIM)
endforeach()
add_custom_target(qingfeng-docs ALL DEPENDS ${_gen}/changelog.Debian.gz ${_gen}/qingfeng-downloader.1.gz)

install(TARGETS qingfeng-downloader
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT qingfeng)
if(QINGFENG_WITH_DEMO)
    install(TARGETS qingfeng-demo-service
            RUNTIME DESTINATION ${QINGFENG_DEMO_INSTALL_DIR}
            COMPONENT qingfeng)
endif()
install(FILES ${QINGFENG_PACKAGING_DIR}/qingfeng-downloader.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
        COMPONENT qingfeng)
install(FILES ${QINGFENG_PACKAGING_DIR}/icons/qingfeng-downloader.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/64x64/apps
        COMPONENT qingfeng)
install(FILES ${QINGFENG_PACKAGING_DIR}/icons/qingfeng-downloader.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        COMPONENT qingfeng)
install(FILES ${_gen}/${QINGFENG_APPSTREAM_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo
        COMPONENT qingfeng)
install(FILES ${_gen}/qingfeng-downloader.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT qingfeng)
# User units live under lib/ whatever the architecture's library folder; installed only,
# each user turns the timer on for themselves.
install(FILES ${_gen}/qingfeng-downloader-sync.service
              ${QINGFENG_PACKAGING_DIR}/qingfeng-downloader-sync.timer
        DESTINATION lib/systemd/user
        COMPONENT qingfeng)
install(FILES ${_gen}/copyright ${_gen}/changelog.Debian.gz ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${QINGFENG_DOC_DIR}
        COMPONENT qingfeng)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Qingfeng Downloader developers")
set(CPACK_PACKAGE_CONTACT "${QINGFENG_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "saves songs of a music catalogue and personal radio as MP3 files")
# CPack puts the summary first; Debian wraps nothing, so each line stays under 80 columns.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "A small Qt desktop tool (青枫音乐|青枫电台 下载工具) that saves the songs
of an album page, or every song liked on the personal radio after signing
in inside its browser, as MP3 files.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
# Package the program's own component only, whatever other install() rules the tree gains.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};qingfeng;/")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QINGFENG_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QINGFENG_MAINTAINER}")
# The libraries are found by dpkg-shlibdeps too when it is there; QtWebEngineProcess, the
# CJK font and xdg-open (which "打开文件夹" runs) are not linked, so they are named here in any case.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libqt6core6, libqt6gui6, libqt6widgets6, libqt6network6, libqt6webenginewidgets6, libqt6webenginecore6, libqt6webenginecore6-bin, fonts-noto-cjk, libtag1v5, xdg-utils")
find_program(QINGFENG_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QINGFENG_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
