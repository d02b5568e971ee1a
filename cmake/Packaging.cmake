# Install rules and the Debian package. The installed program keeps the build tree's layout under
# /opt/kelvara-desktop (the program, data/ with the app library and assets, vehicle_tls/), and the
# desktop entry, icon and polkit actions go where the desktop and polkit look for them.
#   cmake --install build --prefix <folder>   stages that tree below <folder>
#   (cd build && cpack -G DEB)                builds the package from it
#   scripts/check-package.sh build            builds the package, checks it and runs lintian and
#                                             desktop-file-validate on it

# Destinations are relative to the root, so a staging folder mirrors the package.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX / CACHE PATH "Install root" FORCE)
endif()
set(KELVARA_INSTALL_DIR opt/kelvara-desktop)

# The desktop program and its app library are installed once their targets exist.
if(TARGET kelvara_desktop)
  install(TARGETS kelvara_desktop RUNTIME DESTINATION ${KELVARA_INSTALL_DIR})
endif()
if(TARGET kelvara_app_library)
  install(TARGETS kelvara_app_library LIBRARY DESTINATION ${KELVARA_INSTALL_DIR}/data)
endif()
install(TARGETS kelvara_vehicle_tls RUNTIME DESTINATION ${KELVARA_INSTALL_DIR}/vehicle_tls)
install(DIRECTORY assets/ DESTINATION ${KELVARA_INSTALL_DIR}/data/assets)
install(FILES assets/desktop/kelvara-desktop.desktop DESTINATION usr/share/applications)
install(FILES assets/desktop/kelvara-desktop.svg DESTINATION usr/share/icons/hicolor/scalable/apps)
file(GLOB kelvara_policies CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/assets/polkit/*.policy)
if(kelvara_policies)
  install(FILES ${kelvara_policies} DESTINATION usr/share/polkit-1/actions)
endif()

set(KELVARA_PACKAGE_MAINTAINER "Marrowind AI <packages@marrowind.invalid>" CACHE STRING
    "The package's maintainer: a name and an e-mail address in angle brackets")

# What Debian expects of every package: its copyright, its changelog compressed as gzip -9n does
# it, and the lintian overrides that say why the package lives under /opt.
set(package_docs ${CMAKE_BINARY_DIR}/package)
string(TIMESTAMP KELVARA_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(cmake/debian/copyright ${package_docs}/copyright @ONLY)
configure_file(cmake/debian/changelog.in ${package_docs}/changelog @ONLY)
configure_file(cmake/debian/lintian-overrides ${package_docs}/lintian-overrides @ONLY)
execute_process(COMMAND gzip -9 -n -k -f ${package_docs}/changelog COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${package_docs}/copyright ${package_docs}/changelog.gz
        DESTINATION usr/share/doc/${KELVARA_PACKAGE_NAME} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${package_docs}/lintian-overrides DESTINATION usr/share/lintian/overrides
        RENAME ${KELVARA_PACKAGE_NAME} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(CPACK_GENERATOR DEB)
# The updater installs only a package of this name and architecture (src/platform).
set(CPACK_PACKAGE_NAME ${KELVARA_PACKAGE_NAME})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KELVARA_PACKAGE_ARCHITECTURE})
set(CPACK_PACKAGE_VENDOR "Marrowind AI")
set(CPACK_PACKAGE_VERSION ${KELVARA_APP_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Traction battery tests of electric cars over DoIP, with battery reports")
# Extended description lines stay within 80 characters.
set(CPACK_PACKAGE_DESCRIPTION "Kelvara Desktop prepares a wired Ethernet adapter, finds the car over DoIP,
reads the traction battery, journals the test and turns the readout into a
battery report.")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KELVARA_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Updates install through pkexec and dpkg (whose dpkg-deb reads an update's control fields first);
# the rest are the libraries the programs link.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6, libstdc++6, libqt6core6 (>= 6.4), libqt6gui6 (>= 6.4), libqt6widgets6 (>= 6.4), libqt6network6 (>= 6.4), libqt6sql6 (>= 6.4), libqt6sql6-sqlite (>= 6.4), libqcoro6core0 (>= 0.8), libqcoro6network0 (>= 0.8), libssl3, libnl-3-200, libnl-route-3-200, libqt6keychain1, pkexec, dpkg (>= 1.21)")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
include(CPack)

add_test(NAME package_control_data COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-package.sh ${CMAKE_BINARY_DIR})
set_tests_properties(package_control_data PROPERTIES TIMEOUT 300)
