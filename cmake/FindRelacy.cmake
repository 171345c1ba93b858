# Finds the Relacy model checker, a header-only library (Debian: relacy-dev).
# Sets Relacy_FOUND and Relacy_INCLUDE_DIR.
find_path(Relacy_INCLUDE_DIR relacy/relacy.hpp)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Relacy REQUIRED_VARS Relacy_INCLUDE_DIR)
mark_as_advanced(Relacy_INCLUDE_DIR)
