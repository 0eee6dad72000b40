# Run by `cmake --install` for each program (lumora_install_program in
# LumoraInstall.cmake): LUMORA_PROGRAM_FROM is the built file,
# LUMORA_PROGRAM_FOLDER its folder under the prefix (or absolute),
# LUMORA_PROGRAM_NAME its installed name, LUMORA_STRIP the strip program
# (for `cmake --install --strip`).
if(IS_ABSOLUTE "${LUMORA_PROGRAM_FOLDER}")
  set(_lumora_final "${LUMORA_PROGRAM_FOLDER}/${LUMORA_PROGRAM_NAME}")
else()
  set(_lumora_final "${CMAKE_INSTALL_PREFIX}/${LUMORA_PROGRAM_FOLDER}/${LUMORA_PROGRAM_NAME}")
endif()
set(_lumora_place "$ENV{DESTDIR}${_lumora_final}")
get_filename_component(_lumora_folder "${_lumora_place}" DIRECTORY)
# A hidden name in the same folder (so the rename stays on one file system);
# one left by an install that was stopped is written over.
set(_lumora_beside "${_lumora_folder}/.${LUMORA_PROGRAM_NAME}.installing")
# The manifest names files without DESTDIR, as CMake's own rules do.
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_lumora_final}")
# Up to date, as CMake's own rules judge it: the same time as the built file
# (the copy below takes the built file's time), and here the same size too.
# IS_NEWER_THAN holds both ways only for equal times.
if(EXISTS "${_lumora_place}" AND NOT IS_SYMLINK "${_lumora_place}" AND NOT CMAKE_INSTALL_DO_STRIP AND
   "${LUMORA_PROGRAM_FROM}" IS_NEWER_THAN "${_lumora_place}" AND
   "${_lumora_place}" IS_NEWER_THAN "${LUMORA_PROGRAM_FROM}")
  file(SIZE "${_lumora_place}" _lumora_there)
  file(SIZE "${LUMORA_PROGRAM_FROM}" _lumora_built)
  if(_lumora_there EQUAL _lumora_built)
    message(STATUS "Up-to-date: ${_lumora_place}")
    return()
  endif()
endif()
message(STATUS "Installing: ${_lumora_place}")
file(MAKE_DIRECTORY "${_lumora_folder}")
file(REMOVE "${_lumora_beside}")
file(COPY_FILE "${LUMORA_PROGRAM_FROM}" "${_lumora_beside}")
# The modes of an installed program whatever the umask of the one installing.
file(CHMOD "${_lumora_beside}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)
if(CMAKE_INSTALL_DO_STRIP AND LUMORA_STRIP)
  execute_process(COMMAND "${LUMORA_STRIP}" "${_lumora_beside}" RESULT_VARIABLE _lumora_stripped)
  if(NOT _lumora_stripped EQUAL 0)
    file(REMOVE "${_lumora_beside}")
    message(FATAL_ERROR "cannot strip ${LUMORA_PROGRAM_FROM}")
  endif()
endif()
execute_process(COMMAND touch -r "${LUMORA_PROGRAM_FROM}" "${_lumora_beside}")
file(RENAME "${_lumora_beside}" "${_lumora_place}")
