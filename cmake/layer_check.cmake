# Refuses an include that reaches past a layer's table (docs/ARCHITECTURE.md, "Layers"). Run by the
# build before a target of src/ is built (cmake/layers.cmake), as
#
#   cmake -DARGS=<file> -P layer_check.cmake
#
# where the file sets:
#   target        the target checked, as the messages name it
#   mode          "layer": files of src/ compiled as `target` is (its includes may land in the folders
#                 of src/ whose layer roots are among `include_dirs`, and nowhere else in the
#                 project's sources);
#                 "outside": files of the tests, benchmarks and tools, which link whole layers by
#                 design: they reach src/ only through the layers' include roots, so that the
#                 compiler holds each of their targets to the layers it links
#   source_dir    the project's sources; src/ is its folder of layers
#   layers_dir    the folder of the layers' include roots (layers/NAME holds the link NAME -> src/NAME)
#   include_dirs  the target's include folders, as its compiler gets them (the transitive closure
#                 of the layers it links, and the libraries' own)
#   system_dirs   the compiler's own include folders
#   files         the files to check
#   stamp         written once every file passes
#
# An include is taken where the compiler would take it: a quoted name first in the including file's
# own folder (the folder of its real path: a relative name is resolved by the file system, through
# the layer roots' links), then in the include folders in order; "..", an absolute name and a name
# found beside the including file are resolved so, whatever the name's quoting. A plain name of a
# layer's file ("uploader/uploader.h") lands in that layer's folder. An include whose name is not
# written out (a macro) is refused: it could not be checked.
cmake_minimum_required(VERSION 3.25)
include(${ARGS})

set(src_dir ${source_dir}/src)
file(REAL_PATH ${src_dir} src_real)
file(REAL_PATH ${source_dir} source_real)

# The layers whose include roots the target has.
set(allowed)
foreach(dir IN LISTS include_dirs)
  cmake_path(GET dir PARENT_PATH parent)
  if(parent STREQUAL layers_dir)
    cmake_path(GET dir FILENAME layer)
    list(APPEND allowed ${layer})
  endif()
  # A folder of src/ given as an include folder would reach every layer under it.
  file(REAL_PATH ${dir} dir_real)
  cmake_path(IS_PREFIX src_real ${dir_real} NORMALIZE under_src)
  if(under_src)
    list(APPEND problems "${target}: the include folder ${dir} is in src/, where any layer is reached by name")
  endif()
endforeach()
list(REMOVE_DUPLICATES allowed)
list(SORT allowed)
string(REPLACE ";" " " allowed_text "${allowed}")
if(NOT allowed_text)
  set(allowed_text "no layer")
endif()

# Where the compiler takes `name` (quoted or not) from a file in folder `from`: the real path of
# the file found, or empty when none is (the compiler then fails on its own).
function(landing name quoted from out)
  set(found "")
  set(candidates)
  if(IS_ABSOLUTE "${name}")
    set(candidates "${name}")
  else()
    if(quoted)
      list(APPEND candidates "${from}/${name}")
    endif()
    if("/${name}/" MATCHES "/\\.\\./")
      foreach(dir IN LISTS include_dirs system_dirs)
        list(APPEND candidates "${dir}/${name}")
      endforeach()
    elseif(mode STREQUAL "layer")
      # A plain name reaches a layer's file through that layer's root, if the target has it.
      list(APPEND candidates "${src_dir}/${name}")
    endif()
  endif()
  foreach(candidate IN LISTS candidates)
    if(EXISTS "${candidate}" AND NOT IS_DIRECTORY "${candidate}")
      file(REAL_PATH "${candidate}" found)
      break()
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

foreach(file IN LISTS files)
  file(REAL_PATH ${file} file_real)
  cmake_path(GET file_real PARENT_PATH from)
  cmake_path(RELATIVE_PATH file_real BASE_DIRECTORY ${source_real} OUTPUT_VARIABLE shown)
  file(STRINGS ${file} lines ENCODING UTF-8 REGEX "^[ \t]*(#|%:)[ \t]*(include|import)")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*(#|%:)[ \t]*(include_next|include|import)[ \t]*" "" rest "${line}")
    if(rest MATCHES "^\"([^\"]*)\"")
      set(name "${CMAKE_MATCH_1}")
      set(quoted TRUE)
      set(spelled "\"${name}\"")
    elseif(rest MATCHES "^<([^>]*)>")
      set(name "${CMAKE_MATCH_1}")
      set(quoted FALSE)
      set(spelled "<${name}>")
    else()
      list(APPEND problems "${shown}: ${line} names no file, so its layer cannot be checked")
      continue()
    endif()
    landing("${name}" ${quoted} ${from} real)
    if(NOT real)
      continue()
    endif()
    cmake_path(IS_PREFIX src_real ${real} NORMALIZE in_src)
    cmake_path(IS_PREFIX source_real ${real} NORMALIZE in_sources)
    if(in_src)
      cmake_path(RELATIVE_PATH real BASE_DIRECTORY ${src_real} OUTPUT_VARIABLE below)
      string(REGEX REPLACE "/.*" "" layer "${below}")
      if(mode STREQUAL "outside")
        list(APPEND problems
          "${shown}: ${spelled} reaches src/${below} other than through its layer's include root (write \"${below}\")")
      elseif(NOT layer IN_LIST allowed)
        list(APPEND problems
          "${shown}: ${spelled} reaches src/${below}, but ${target} does not link ${layer} (it reaches ${allowed_text})")
      endif()
    elseif(in_sources AND mode STREQUAL "layer")
      cmake_path(RELATIVE_PATH real BASE_DIRECTORY ${source_real} OUTPUT_VARIABLE below)
      list(APPEND problems "${shown}: ${spelled} reaches ${below}, outside the layers of src/")
    endif()
  endforeach()
endforeach()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "includes past the layer table (src/CMakeLists.txt):\n  ${text}")
endif()
file(TOUCH ${stamp})
