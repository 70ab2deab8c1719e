# Install layout and the Debian package (scripts/package runs cpack on it).
#   /usr/bin/devops, /usr/bin/devops-admin
#   /usr/share/devops/{web,sql,machine}
#   /etc/devops/config.yml (a conffile), /lib/systemd/system/devops.service
set(DEVOPS_VERSION "1.0.0" CACHE STRING "Version of the Debian package")

install(TARGETS devops devops-admin RUNTIME DESTINATION bin)
# The console is built by npm (web/dist); a build without it packages no console.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/web/dist/ DESTINATION share/devops/web OPTIONAL)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/sql/ DESTINATION share/devops/sql)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/machine/ DESTINATION share/devops/machine)
install(FILES ${CMAKE_SOURCE_DIR}/config.example.yml ${CMAKE_SOURCE_DIR}/docs/deploy.md
              ${CMAKE_SOURCE_DIR}/packaging/nginx-replicas.conf
        DESTINATION share/doc/devops)
configure_file(${CMAKE_SOURCE_DIR}/packaging/config.yml ${CMAKE_BINARY_DIR}/packaging/config.yml
               @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/config.yml DESTINATION /etc/devops
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/devops.service DESTINATION /lib/systemd/system)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "devops")
set(CPACK_PACKAGE_VERSION "${DEVOPS_VERSION}")
set(CPACK_PACKAGE_CONTACT "devops maintainers <devops@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Web console back end for Linux hosts and MySQL databases")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "amd64")
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_SOURCE_DIR}/packaging/conffiles;${CMAKE_SOURCE_DIR}/packaging/postinst")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX "${CMAKE_BINARY_DIR}")
include(CPack)
