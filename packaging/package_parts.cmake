# Run by CPack once the package's files are staged, before the package is
# made: every program the package lists (CPACK_ZEDVARN_PART_FILES, set in
# packaging/install.cmake) must be there, or the build fails saying why.

set(missing "")
foreach(file reason IN ZIP_LISTS CPACK_ZEDVARN_PART_FILES CPACK_ZEDVARN_PART_REASONS)
  if(NOT EXISTS "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/${file}")
    string(APPEND missing "\n  ${CPACK_PACKAGING_INSTALL_PREFIX}/${file}: ${reason}")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "The package lists programs this build did not make:${missing}")
endif()
