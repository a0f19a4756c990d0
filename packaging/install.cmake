# What `cmake --install` puts beside the programs, and the Debian package
# made of exactly that by `cpack -G DEB` (see the `package` presets). The
# package is built from the install rules, so that a plain install and the
# package never differ in what they contain.

# Manual pages and the changelog compressed as Debian wants them (gzip -9n:
# no name and no time stamp, so the bytes only depend on the text).
find_program(ZEDVARN_GZIP gzip)
set(zedvarn_manual_pages zedvarn.8 zedvarn-check.8 zedvarn-fcgi.8 zedvarn.cnf.5)
set(zedvarn_compressed)
foreach(page IN LISTS zedvarn_manual_pages)
  string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section "${page}")
  if(ZEDVARN_GZIP)
    set(compressed "${CMAKE_BINARY_DIR}/install/${page}.gz")
    add_custom_command(OUTPUT "${compressed}"
      COMMAND "${ZEDVARN_GZIP}" -9 -n -c "${PROJECT_SOURCE_DIR}/man/${page}"
              > "${compressed}"
      DEPENDS "${PROJECT_SOURCE_DIR}/man/${page}" VERBATIM)
    list(APPEND zedvarn_compressed "${compressed}")
    install(FILES "${compressed}"
            DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}")
  else()
    install(FILES "man/${page}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}")
  endif()
endforeach()
if(ZEDVARN_GZIP)
  set(compressed "${CMAKE_BINARY_DIR}/install/changelog.gz")
  add_custom_command(OUTPUT "${compressed}"
    COMMAND "${ZEDVARN_GZIP}" -9 -n -c "${PROJECT_SOURCE_DIR}/packaging/changelog"
            > "${compressed}"
    DEPENDS "${PROJECT_SOURCE_DIR}/packaging/changelog" VERBATIM)
  list(APPEND zedvarn_compressed "${compressed}")
  install(FILES "${compressed}" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
else()
  install(FILES packaging/changelog DESTINATION "${CMAKE_INSTALL_DOCDIR}")
endif()
add_custom_target(zedvarn_compressed_documents ALL DEPENDS ${zedvarn_compressed})

install(FILES README.md packaging/copyright DESTINATION "${CMAKE_INSTALL_DOCDIR}")
# The tags lintian gives the package that are so by design, each with why.
install(FILES packaging/lintian-overrides
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides"
        RENAME zedvarn)
# A stripped install (as the package's) also drops the compiler's notes, as
# Debian's own packaging does.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(program \"${ZEDVARN_INSTALL_CGIDIR}/zedvarn\"
                    \"${CMAKE_INSTALL_BINDIR}/zedvarn-check\"
                    \"${CMAKE_INSTALL_BINDIR}/zedvarn-fcgi\")
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
                              --remove-section=.note
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${program}\")
    endforeach()
  endif()")
install(FILES examples/echo_server.py examples/zedvarn_stream.py
        DESTINATION "${CMAKE_INSTALL_DOCDIR}/examples")
# The application-server package, where Debian's python3 finds pure-Python
# modules: the example server builds on it, and `python3 -m zedvarn.wsgi`
# serves a WSGI application behind the gateway.
install(DIRECTORY python/zedvarn DESTINATION lib/python3/dist-packages
        FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)

# The package. Its contents are the install rules above with the prefix
# /usr, where /usr/lib/cgi-bin is the directory of Debian's web servers and
# the configuration directory is /etc.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zedvarn)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT
    "zedvarn maintainers <maintainers@users.noreply.c-seed-5aef78ac.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "CGI gateway that forwards each request to an application server")
# One line of the description per line of the control file.
set(CPACK_PACKAGE_DESCRIPTION
    "zedvarn is a CGI program that a web server starts for every request.
It picks an application server for the request's PATH_INFO from its
configuration file, sends it the whole request over one TCP connection
and relays the server's response as the CGI response.

The gateway is installed as /usr/lib/cgi-bin/zedvarn, where Apache httpd
and lighttpd look for CGI programs, and reads /etc/zedvarn/zedvarn.cnf.
zedvarn-check shows what the gateway makes of that file and whether the
application servers can be reached. zedvarn-fcgi is the same gateway as a
FastCGI responder, for nginx and every web server that speaks FastCGI.")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies are what the programs link at run time: none when they
# are linked statically, the C library otherwise.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "apache2 | lighttpd | httpd-cgi")
# The Python modules (the WSGI server, the example server) need python3;
# the gateway does not.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3")
# The configuration is the administrator's: dpkg keeps their changes on
# upgrades and leaves the file behind on removal until the package is purged.
file(WRITE "${CMAKE_BINARY_DIR}/install/conffiles"
     "${zedvarn_configuration_dir}/zedvarn.cnf\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_BINARY_DIR}/install/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
