# What `cmake --install` puts beside the programs, and the Debian package
# made of exactly that by `cpack -G DEB` (see the `package` presets). The
# package is built from the install rules, so that a plain install and the
# package never differ in what they contain.

# The programs this build installs beside the gateway, each with its manual
# page; a program the build could not make (zedvarn-check and zedvarn-fcgi
# without the C++ library) is left out with its page and its units. The
# package lists them all, and a package build that lacks one fails (see
# packaging/package_parts.cmake).
set(zedvarn_manual_pages zedvarn.8 zedvarn.cnf.5 zedvarn-wsgi.8 zedvarn-asgi.8)
if(TARGET zedvarn-check)
  list(APPEND zedvarn_manual_pages zedvarn-check.8)
endif()
if(TARGET zedvarn-fcgi)
  list(APPEND zedvarn_manual_pages zedvarn-fcgi.8)
endif()

# Manual pages and the changelog compressed as Debian wants them (gzip -9n:
# no name and no time stamp, so the bytes only depend on the text).
find_program(ZEDVARN_GZIP gzip)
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

# The README and its guides, with the Python guide where the guides' links
# find it.
install(FILES README.md packaging/copyright DESTINATION "${CMAKE_INSTALL_DOCDIR}")
install(DIRECTORY docs/ DESTINATION "${CMAKE_INSTALL_DOCDIR}/docs"
        FILES_MATCHING PATTERN "*.md")
install(FILES python/README.md DESTINATION "${CMAKE_INSTALL_DOCDIR}/python")
# The tags lintian gives the package that are so by design, each with why;
# those of a program that is not built are left out.
file(READ packaging/lintian-overrides zedvarn_overrides)
if(NOT TARGET zedvarn-fcgi)
  # Each override line with the comment lines just before it.
  string(REGEX REPLACE "(#[^\n]*\n)*zedvarn: [^\n]*zedvarn-fcgi[^\n]*\n" ""
         zedvarn_overrides "${zedvarn_overrides}")
endif()
file(WRITE "${CMAKE_BINARY_DIR}/install/lintian-overrides" "${zedvarn_overrides}")
install(FILES "${CMAKE_BINARY_DIR}/install/lintian-overrides"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides"
        RENAME zedvarn)
# The package's WSGI server as a command, and the units that run the
# servers under systemd, with the installation's paths. Debian's python3
# finds the Python package under the prefix /usr by itself.
set(ZEDVARN_BINDIR "${CMAKE_INSTALL_FULL_BINDIR}")
set(ZEDVARN_CONFDIR "${zedvarn_configuration_dir}")
set(ZEDVARN_DOCDIR "${CMAKE_INSTALL_FULL_DOCDIR}")
set(ZEDVARN_PYTHON_DIR "${CMAKE_INSTALL_PREFIX}/lib/python3/dist-packages")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(ZEDVARN_PYTHON_PATH "")
else()
  set(ZEDVARN_PYTHON_PATH
      "PYTHONPATH=${ZEDVARN_PYTHON_DIR}\${PYTHONPATH:+:\$PYTHONPATH}\nexport PYTHONPATH\n")
endif()
foreach(server IN ITEMS zedvarn-wsgi zedvarn-asgi)
  configure_file("packaging/${server}.in" "${CMAKE_BINARY_DIR}/install/${server}" @ONLY)
  install(PROGRAMS "${CMAKE_BINARY_DIR}/install/${server}"
          DESTINATION ${CMAKE_INSTALL_BINDIR})
endforeach()
set(zedvarn_units zedvarn-wsgi@.service zedvarn-asgi@.service)
if(TARGET zedvarn-fcgi)
  list(APPEND zedvarn_units zedvarn-fcgi.socket zedvarn-fcgi.service)
endif()
foreach(unit IN LISTS zedvarn_units)
  configure_file("packaging/systemd/${unit}.in" "${CMAKE_BINARY_DIR}/install/${unit}" @ONLY)
  install(FILES "${CMAKE_BINARY_DIR}/install/${unit}" DESTINATION lib/systemd/system)
endforeach()
# A stripped install (as the package's) also drops the compiler's notes, as
# Debian's own packaging does.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(program \"${ZEDVARN_INSTALL_CGIDIR}/zedvarn\"
                    \"${CMAKE_INSTALL_BINDIR}/zedvarn-check\"
                    \"${CMAKE_INSTALL_BINDIR}/zedvarn-fcgi\")
      set(path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${program}\")
      if(EXISTS \"\${path}\")
        execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
                                --remove-section=.note \"\${path}\")
      endif()
    endforeach()
  endif()")
install(FILES examples/echo_server.py examples/zedvarn_stream.py
        DESTINATION "${CMAKE_INSTALL_DOCDIR}/examples")
# The application-server package, where Debian's python3 finds pure-Python
# modules: the example server builds on it, and `python3 -m zedvarn.wsgi`
# and `python3 -m zedvarn.asgi` serve WSGI and ASGI applications behind the
# gateway.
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
application servers can be reached. zedvarn-wsgi and zedvarn-asgi serve
Python WSGI and ASGI applications behind the gateway.")
if(ZEDVARN_FCGI)
  string(APPEND CPACK_PACKAGE_DESCRIPTION "
zedvarn-fcgi is the same gateway as a FastCGI responder, for nginx and
every web server that speaks FastCGI.")
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies are what the programs link at run time: none when they
# are linked statically, the C library otherwise.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "apache2 | lighttpd | httpd-cgi")
# The Python modules (the WSGI and ASGI servers, the example server) need
# python3;
# the gateway does not.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3")
# The configuration is the administrator's: dpkg keeps their changes on
# upgrades and leaves the file behind on removal until the package is purged.
file(WRITE "${CMAKE_BINARY_DIR}/install/conffiles"
     "${zedvarn_configuration_dir}/zedvarn.cnf\n")
# The maintainer scripts: the Python modules byte-compiled on configure and
# cleaned on removal, the units made known to a running systemd.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_BINARY_DIR}/install/conffiles"
    "${PROJECT_SOURCE_DIR}/packaging/postinst"
    "${PROJECT_SOURCE_DIR}/packaging/prerm"
    "${PROJECT_SOURCE_DIR}/packaging/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Every program the package lists, with what to do when the build lacks it:
# the package is not made without it. (A reason is one list element: no
# semicolons in it.)
set(CPACK_ZEDVARN_PART_FILES)
set(CPACK_ZEDVARN_PART_REASONS)
function(zedvarn_package_part file reason)
  set(CPACK_ZEDVARN_PART_FILES ${CPACK_ZEDVARN_PART_FILES} "${file}" PARENT_SCOPE)
  set(CPACK_ZEDVARN_PART_REASONS ${CPACK_ZEDVARN_PART_REASONS} "${reason}"
      PARENT_SCOPE)
endfunction()
zedvarn_package_part("${ZEDVARN_INSTALL_CGIDIR}/zedvarn" "the gateway was not built")
zedvarn_package_part("${CMAKE_INSTALL_BINDIR}/zedvarn-check"
  "zedvarn-check was not built: it needs the C++ library (ZEDVARN_CXX_LIBRARY=ON)")
zedvarn_package_part("${CMAKE_INSTALL_BINDIR}/zedvarn-wsgi" "zedvarn-wsgi is missing")
zedvarn_package_part("${CMAKE_INSTALL_BINDIR}/zedvarn-asgi" "zedvarn-asgi is missing")
if(ZEDVARN_FCGI)
  zedvarn_package_part("${CMAKE_INSTALL_BINDIR}/zedvarn-fcgi"
    "zedvarn-fcgi was not built: it needs Linux and the C++ library (ZEDVARN_CXX_LIBRARY=ON), or configure with -DZEDVARN_FCGI=OFF for a package without it")
endif()
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/packaging/package_parts.cmake")
include(CPack)
