# One static library per layer of src/ (docs/ARCHITECTURE.md, "Layers").
#
#   mavrel_layer(NAME SOURCES file... [LAYERS layer...] [LIBS library...])
#
# builds mavrel_NAME from src/NAME/ and links the layers it stands on (and mavrel_build_settings,
# the program's build-time settings). A layer's headers are reached
# only through an include root of its own in the build tree, ${PROJECT_BINARY_DIR}/layers/NAME/,
# which holds one link, NAME -> src/NAME. That root is PUBLIC: a layer sees its own headers and
# those of the layers it links (and of theirs), and nothing else, so an include of a layer above it
# does not compile. src/ itself is on no include path.
#
# The include roots do not hold a quoted include by a relative name ("../app/wiring.h"), which the
# compiler looks for beside the including file first. So every target that compiles a file of src/
# is checked before it builds (layer_check.cmake): each include of each file of its folder, headers
# included, must land in a folder of src/ whose layer root the target has, as the layers' LAYERS
# give them; a build with one that does not fails. The files of src/ that another target compiles
# (the program's main, the window module) are checked as that target sees them. The check runs once
# the folder's files, the script or the table change.
function(mavrel_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LAYERS;LIBS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "mavrel_layer(${name}): unexpected ${arg_UNPARSED_ARGUMENTS}")
  endif()
  set(root ${PROJECT_BINARY_DIR}/layers/${name})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${name} ${root}/${name} SYMBOLIC)
  list(TRANSFORM arg_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/src/${name}/)
  add_library(mavrel_${name} STATIC ${arg_SOURCES})
  target_include_directories(mavrel_${name} PUBLIC ${root})
  list(TRANSFORM arg_LAYERS PREPEND mavrel_)
  target_link_libraries(mavrel_${name} PUBLIC mavrel_build_settings ${arg_LAYERS} ${arg_LIBS})
  set_property(GLOBAL APPEND PROPERTY MAVREL_LAYERS ${name})
endfunction()

# The C and C++ files of `folder` and below.
function(mavrel_code_files folder out)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false
    ${folder}/*.h ${folder}/*.hpp ${folder}/*.hh ${folder}/*.inc ${folder}/*.ipp
    ${folder}/*.cpp ${folder}/*.cc ${folder}/*.cxx ${folder}/*.c)
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# Runs the check of `files` (MODE layer or outside, layer_check.cmake) before `target` builds;
# INCLUDE_DIRS are the folders the check resolves includes in.
function(mavrel_include_check target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "MODE" "FILES;INCLUDE_DIRS")
  set(dir ${PROJECT_BINARY_DIR}/layer_check)
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/layer_check.cmake)
  set(args ${dir}/${target}.cmake)
  set(stamp ${dir}/${target}.checked)
  # Written at generation, and only when it changes: the check runs again when the table does.
  file(GENERATE OUTPUT ${args} CONTENT "set(target [==[${target}]==])
set(mode ${arg_MODE})
set(source_dir [==[${PROJECT_SOURCE_DIR}]==])
set(layers_dir [==[${PROJECT_BINARY_DIR}/layers]==])
set(include_dirs [==[${arg_INCLUDE_DIRS}]==])
set(system_dirs [==[${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES}]==])
set(files [==[${arg_FILES}]==])
set(stamp [==[${stamp}]==])
")
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DARGS=${args} -P ${script}
    DEPENDS ${script} ${args} ${arg_FILES}
    COMMENT "Checking the includes of ${target} against the layer table"
    VERBATIM)
  add_custom_target(${target}_includes DEPENDS ${stamp})
  add_dependencies(${target} ${target}_includes)
endfunction()

# The checks of src/'s targets, once the folder that declares the layers has declared its targets.
function(mavrel_layer_checks)
  get_property(layers GLOBAL PROPERTY MAVREL_LAYERS)
  get_property(targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
  set(src ${PROJECT_SOURCE_DIR}/src)
  set(claimed)
  foreach(target IN LISTS targets)
    string(REGEX REPLACE "^mavrel_" "" name ${target})
    get_target_property(type ${target} TYPE)
    if(name IN_LIST layers OR type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(files)
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE)
      cmake_path(IS_PREFIX src ${source} NORMALIZE in_src)
      if(in_src)
        list(APPEND files ${source})
      endif()
    endforeach()
    if(files)
      mavrel_include_check(${target} MODE layer FILES ${files}
        INCLUDE_DIRS "$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>")
      list(APPEND claimed ${files})
    endif()
  endforeach()
  foreach(name IN LISTS layers)
    mavrel_code_files(${src}/${name} files)
    if(claimed)
      list(REMOVE_ITEM files ${claimed})
    endif()
    mavrel_include_check(mavrel_${name} MODE layer FILES ${files}
      INCLUDE_DIRS "$<TARGET_PROPERTY:mavrel_${name},INCLUDE_DIRECTORIES>")
  endforeach()
endfunction()
cmake_language(DEFER CALL mavrel_layer_checks)

# The tests, benchmarks and tools link whole layers by design; what holds each of their targets to
# the layers it links is the compiler, through the layer roots. So the files of `folders` reach
# src/ only through them: an include of a file of src/ beside the including file, by "..", or by
# an absolute name is refused. The check runs before `target` builds.
function(mavrel_outside_include_check target)
  set(files)
  foreach(folder IN LISTS ARGN)
    mavrel_code_files(${folder} found)
    list(APPEND files ${found})
  endforeach()
  get_property(layers GLOBAL PROPERTY MAVREL_LAYERS)
  set(roots ${ARGN})
  foreach(name IN LISTS layers)
    list(APPEND roots ${PROJECT_BINARY_DIR}/layers/${name})
  endforeach()
  mavrel_include_check(${target} MODE outside FILES ${files} INCLUDE_DIRS ${roots})
endfunction()
