# The Debian package, korrin-client_VERSION_amd64.deb (scripts/package-deb). The program
# lives in /usr/lib/korrin-client and finds its trust anchor and its list of allowed origins
# beside itself; those point to /etc/korrin-client, where an administrator keeps configuration.
set(KORRIN_DEB_ANCHOR "" CACHE FILEPATH "The printer's trust anchor to ship in the package")
set(deb ${CMAKE_CURRENT_SOURCE_DIR}/packaging/deb)
set(links ${CMAKE_BINARY_DIR}/deb-links)
file(MAKE_DIRECTORY ${links})
file(CREATE_LINK ../lib/korrin-client/korrin-client ${links}/korrin-client SYMBOLIC)
file(CREATE_LINK /etc/korrin-client/printer-ca.pem ${links}/printer-ca.pem SYMBOLIC)
file(CREATE_LINK /etc/korrin-client/allowed-origins.txt ${links}/allowed-origins.txt SYMBOLIC)
# Debian wants the changelog compressed without a timestamp, so the package is reproducible.
execute_process(COMMAND gzip -9nc ${deb}/changelog OUTPUT_FILE ${links}/changelog.gz)

install(TARGETS korrin-client RUNTIME DESTINATION lib/korrin-client)
install(FILES ${links}/printer-ca.pem ${links}/allowed-origins.txt DESTINATION lib/korrin-client)
install(FILES ${deb}/allowed-origins.txt DESTINATION /etc/korrin-client)
install(FILES ${links}/korrin-client DESTINATION bin)
install(FILES ${deb}/korrin-client.desktop DESTINATION share/applications)
# Started at every user's sign-in (XDG autostart); a user turns it off in the desktop's
# settings, which hide it in their own autostart folder.
install(FILES ${deb}/korrin-client.desktop DESTINATION /etc/xdg/autostart)
install(FILES assets/Icon.png DESTINATION share/icons/hicolor/192x192/apps RENAME korrin-client.png)
install(FILES ${deb}/copyright ${links}/changelog.gz assets/OFL-1.1.txt ${deb}/README.Debian
        DESTINATION share/doc/korrin-client)
# Examples of the browsers' policies that let a known web app reach the bridge unasked.
install(FILES ${deb}/browser-policies/chromium.json ${deb}/browser-policies/firefox.json
        DESTINATION share/doc/korrin-client/browser-policies)
set(conffiles "/etc/korrin-client/allowed-origins.txt\n/etc/xdg/autostart/korrin-client.desktop\n")
if(KORRIN_DEB_ANCHOR)
  install(FILES ${KORRIN_DEB_ANCHOR} DESTINATION /etc/korrin-client RENAME printer-ca.pem)
  string(APPEND conffiles "/etc/korrin-client/printer-ca.pem\n")
endif()
file(WRITE ${links}/conffiles "${conffiles}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${links}/conffiles)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_NAME korrin-client)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGE_CONTACT "Korrin Client developers <maintainers@korrin-client.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "bridge between the Korrin web application and the printer")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Korrin Client lets the Korrin web application in a browser reach a Korrin
printer, which serves HTTPS on its own network with its own certificate
authority. It offers the printer's operations as plain HTTP on
localhost:8000, callable cross-origin from any page, forwards each call to
the printer over HTTPS trusting only the printer's authority
(/etc/korrin-client/printer-ca.pem), tells the page which network interface
lies on the printer's network, and shows its state in a small window.")
include(CPack)
