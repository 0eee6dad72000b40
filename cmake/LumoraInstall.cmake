# lumora_install_program(TARGET DESTINATION dir [RENAME name]) installs a
# program by writing it beside its place and renaming it over the old one.
# A web server starts the installed programs at any moment: a plain install
# removes or truncates the file and writes it again, and a search started in
# between finds no program, or one half written ("Text file busy", a bad
# answer). After a rename each start runs the old file or the new one, whole;
# a process already running keeps its old file.
set(LUMORA_INSTALL_BY_RENAME_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/install_by_rename.cmake")

function(lumora_install_program target)
  cmake_parse_arguments(arg "" "DESTINATION;RENAME" "" ${ARGN})
  if(NOT arg_DESTINATION)
    message(FATAL_ERROR "lumora_install_program(${target}): DESTINATION is missing")
  endif()
  set(name "$<TARGET_FILE_NAME:${target}>")
  if(arg_RENAME)
    set(name "${arg_RENAME}")
  endif()
  install(CODE "set(LUMORA_PROGRAM_FROM \"$<TARGET_FILE:${target}>\")
set(LUMORA_PROGRAM_FOLDER \"${arg_DESTINATION}\")
set(LUMORA_PROGRAM_NAME \"${name}\")
set(LUMORA_STRIP \"${CMAKE_STRIP}\")
include(\"${LUMORA_INSTALL_BY_RENAME_SCRIPT}\")")
endfunction()
