# The one direction of dependencies between the folders of src/ (README, Layout), checked
# on every include line:  cmake -DSRC=<src dir> -P check_layout.cmake
#
# A folder may include its own files and those of folders earlier in the order. Folders
# that share a step (capture, encode) know nothing of each other. Since every include points
# to an earlier step, no two folders can include each other, directly or through others. A
# folder that the order does not name fails too: a new subsystem gets its place here first.
cmake_minimum_required(VERSION 3.25)

set(QUELBRIN_LAYOUT
    util
    platform
    core
    settings
    "capture encode"
    pipeline
    host
    webrtc
    transfer
    viewer
    signaling
    session
    update
    service
    app)

if(NOT SRC)
  message(FATAL_ERROR "check_layout: pass -DSRC=<the src folder>")
endif()
# A relative SRC is read from the folder cmake runs in; the globs below need it absolute,
# or they match nothing and the check passes on no files.
file(REAL_PATH "${SRC}" SRC BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
if(NOT IS_DIRECTORY "${SRC}")
  message(FATAL_ERROR "check_layout: ${SRC} is not a folder")
endif()

set(step 0)
foreach(entry IN LISTS QUELBRIN_LAYOUT)
  string(REPLACE " " ";" names "${entry}")
  foreach(name IN LISTS names)
    set(rank_${name} ${step})
  endforeach()
  math(EXPR step "${step} + 1")
endforeach()
# The files at the top of src/ (the precompiled header, the build settings) sit above everything.
set(rank_top ${step})

file(GLOB_RECURSE sources RELATIVE ${SRC} ${SRC}/*.cpp ${SRC}/*.hpp ${SRC}/*.h ${SRC}/*.c ${SRC}/*.in)
list(SORT sources)
set(faults 0)
foreach(rel IN LISTS sources)
  if(rel MATCHES "^([^/]+)/")
    set(from ${CMAKE_MATCH_1})
  else()
    set(from top)
  endif()
  if(NOT DEFINED rank_${from})
    message(NOTICE "src/${rel}: folder '${from}' has no place in the layout order")
    math(EXPR faults "${faults} + 1")
    continue()
  endif()
  file(STRINGS ${SRC}/${rel} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  set(number 0)
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "\"([^\"/]+)/[^\"]*\"")
      continue()  # same folder, or a generated header
    endif()
    set(to ${CMAKE_MATCH_1})
    if(to STREQUAL from OR NOT DEFINED rank_${to})
      continue()  # not one of ours (a library's own sub-folder)
    endif()
    if(rank_${to} GREATER_EQUAL rank_${from})
      string(STRIP "${line}" shown)
      message(NOTICE "src/${rel}: ${from} may not include ${to}: ${shown}")
      math(EXPR faults "${faults} + 1")
    endif()
  endforeach()
endforeach()

list(LENGTH sources count)
if(count EQUAL 0)
  message(FATAL_ERROR "check_layout: no source files under ${SRC}")
endif()
if(faults GREATER 0)
  string(REPLACE ";" " -> " order "${QUELBRIN_LAYOUT}")
  message(FATAL_ERROR "check_layout: ${faults} fault(s) against the layout order in ${count} files; "
                      "each folder includes only those before it: ${order}")
endif()
message(STATUS "check_layout: ${count} files, every include points down the layout order")
