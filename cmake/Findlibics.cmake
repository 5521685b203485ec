# Finds libics, the Image Cytometry Standard library, which ships neither a
# CMake package nor a pkg-config file on Debian.
#
# Defines the imported target libics::libics (with zlib, which libics
# compresses with, on its link interface) and libics_FOUND,
# libics_INCLUDE_DIR, libics_LIBRARY.
find_path(libics_INCLUDE_DIR libics.h)
find_library(libics_LIBRARY NAMES ics libics)
mark_as_advanced(libics_INCLUDE_DIR libics_LIBRARY)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(libics REQUIRED_VARS libics_LIBRARY libics_INCLUDE_DIR)

if(libics_FOUND AND NOT TARGET libics::libics)
  if(NOT TARGET ZLIB::ZLIB)
    find_package(ZLIB REQUIRED)
  endif()
  add_library(libics::libics UNKNOWN IMPORTED)
  set_target_properties(libics::libics PROPERTIES
      IMPORTED_LOCATION "${libics_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${libics_INCLUDE_DIR}"
      INTERFACE_LINK_LIBRARIES "ZLIB::ZLIB;m")
endif()
