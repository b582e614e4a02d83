# Install layout and the Debian package (cpack -G DEB in the build folder).
# Only the desktop program is installed: the demo service and the tests stay in the build folder.
include(GNUInstallDirs)

set(QINGFENG_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR}/../packaging)

install(TARGETS qingfeng-downloader
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT qingfeng)
install(FILES ${QINGFENG_PACKAGING_DIR}/qingfeng-downloader.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
        COMPONENT qingfeng)
install(FILES ${QINGFENG_PACKAGING_DIR}/icons/qingfeng-downloader.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/64x64/apps
        COMPONENT qingfeng)
install(FILES ${QINGFENG_PACKAGING_DIR}/icons/qingfeng-downloader.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        COMPONENT qingfeng)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qingfeng-downloader)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Qingfeng Downloader developers")
set(CPACK_PACKAGE_CONTACT "Qingfeng Downloader developers <qingfeng-downloader@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Saves songs of a music catalogue and personal radio as MP3 files")
set(CPACK_PACKAGE_DESCRIPTION
    "A small Qt desktop tool (青枫音乐|青枫电台 下载工具) that saves the songs of an album page, \
or every song liked on the personal radio after signing in inside its browser, as MP3 files.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Package the program's own component only, whatever other install() rules the tree gains.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};qingfeng;/")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
# The libraries are found by dpkg-shlibdeps too when it is there; QtWebEngineProcess and the
# CJK font are not linked, so they are named here in any case.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libqt6core6, libqt6gui6, libqt6widgets6, libqt6network6, libqt6webenginewidgets6, libqt6webenginecore6, libqt6webenginecore6-bin, fonts-noto-cjk")
find_program(QINGFENG_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QINGFENG_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
