# Run by `cmake --install` before anything is installed: makes each of
# QUILTEN_SORVAK_INSTALL_DIRS, and those on its way, with mode 0755, where
# CMake would apply the installer's umask (under 077, nobody else could run
# the programs). Directories that exist stay as they are.
foreach(dir IN LISTS QUILTEN_SORVAK_INSTALL_DIRS)
  cmake_path(ABSOLUTE_PATH dir BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}")
  execute_process(COMMAND sh -c "umask 022 && mkdir -p \"$0\"" "$ENV{DESTDIR}${dir}"
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
