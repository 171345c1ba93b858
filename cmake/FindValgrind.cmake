# Finds valgrind (Debian: valgrind). Sets Valgrind_FOUND and Valgrind_EXECUTABLE.
find_program(Valgrind_EXECUTABLE valgrind)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Valgrind REQUIRED_VARS Valgrind_EXECUTABLE)
mark_as_advanced(Valgrind_EXECUTABLE)
