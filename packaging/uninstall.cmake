# SPDX-License-Identifier: GPL-2.0-or-later
# cmake -DBUILD=DIR -DDIRS=FILE -P uninstall.cmake   (the "uninstall" target)
#
# Removes the files the last "cmake --install" of build directory DIR wrote,
# as install_manifest.txt lists them, under the DESTDIR that install had (it
# recorded it in install_destdir.txt; the manifest's paths never include it).
# DESTDIR in the environment must name that same directory, or be unset when
# the install had none: a manifest of a staged install never removes the
# live files, nor the other way round.  Then removes the directories FILE
# names once they are empty (the handler's up to HANDLER_TOP), never one of
# SYSTEM_DIRS.
cmake_minimum_required(VERSION 3.25)

# The reason on one line (message() would wrap it), then the failure.
macro(refuse text)
  message(STATUS "uninstall: ${text}")
  message(FATAL_ERROR "uninstall: nothing was removed")
endmacro()

set(manifest "${BUILD}/install_manifest.txt")
set(record "${BUILD}/install_destdir.txt")
if(NOT EXISTS "${manifest}" OR NOT EXISTS "${record}")
  refuse("nothing installed from ${BUILD} (no install_manifest.txt)")
endif()
file(READ "${record}" installed_destdir)
set(destdir "$ENV{DESTDIR}")
string(REGEX REPLACE "/+$" "" installed_destdir "${installed_destdir}")
string(REGEX REPLACE "/+$" "" destdir "${destdir}")
if(NOT destdir STREQUAL installed_destdir)
  if(installed_destdir STREQUAL "")
    set(installed_destdir "none")
  endif()
  refuse("the last install from ${BUILD} had DESTDIR ${installed_destdir}; "
         "run the uninstall with that same DESTDIR (or none)")
endif()

file(STRINGS "${manifest}" files)
set(removed 0)
foreach(f IN LISTS files)
  set(path "${destdir}${f}")
  if(IS_SYMLINK "${path}" OR EXISTS "${path}")
    file(REMOVE "${path}")
    math(EXPR removed "${removed} + 1")
  endif()
endforeach()

include("${DIRS}")
function(remove_if_empty dir)
  if(dir IN_LIST SYSTEM_DIRS)
    return()
  endif()
  if(IS_DIRECTORY "${destdir}${dir}" AND NOT IS_SYMLINK "${destdir}${dir}")
    file(GLOB entries "${destdir}${dir}/*" "${destdir}${dir}/.*")
    if(NOT entries)
      file(REMOVE_RECURSE "${destdir}${dir}")
    endif()
  endif()
endfunction()
foreach(dir IN LISTS OWN_DIRS)
  remove_if_empty("${dir}")
endforeach()
set(dir "${HANDLER_DIR}")
while(NOT dir IN_LIST SYSTEM_DIRS)
  remove_if_empty("${dir}")
  if(EXISTS "${destdir}${dir}" OR dir STREQUAL HANDLER_TOP)
    break()
  endif()
  get_filename_component(dir "${dir}" DIRECTORY)
endwhile()

file(REMOVE "${manifest}" "${record}")
list(LENGTH files listed)
message(STATUS "uninstall: removed ${removed} of the ${listed} files installed from ${BUILD}")
