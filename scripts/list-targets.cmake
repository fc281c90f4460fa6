# Read into a configure by scripts/check-freebsd-build (through
# CMAKE_PROJECT_INCLUDE): once the whole tree has been read, writes the name
# of every target it defines, of every kind (header-only packages among
# them), one a line, to the file QV_TARGET_LIST names.
function(qv_list_targets_of dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    file(APPEND "${QV_TARGET_LIST}" "${t}\n")
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS subdirs)
    qv_list_targets_of("${d}")
  endforeach()
endfunction()

function(qv_list_targets)
  file(WRITE "${QV_TARGET_LIST}" "")
  qv_list_targets_of("${CMAKE_SOURCE_DIR}")
endfunction()

if(QV_TARGET_LIST AND CMAKE_CURRENT_SOURCE_DIR STREQUAL CMAKE_SOURCE_DIR)
  cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL qv_list_targets)
endif()
