# The build refuses an include past the layer table (cmake/layers.cmake, cmake/layer_check.cmake),
# checked on a small project of its own that declares its layers as src/CMakeLists.txt does:
#
#   common            (nothing)
#   api     LAYERS common
#   app     LAYERS api
#   shell   LAYERS common
#   program app/main.cpp, linking app and reaching shell's headers, as the real program does
#   tests/  a library of the tests, which reach src/ only through the layer roots
#
# Each case writes one file, runs the check of the target that compiles it, and looks for the
# refusal in its output (or for a check that passes), then puts the file back. Run as
#   cmake -DSOURCE_DIR=<project> -DWORK_DIR=<folder> -DGENERATOR=<generator> -DCXX=<compiler>
#         -P layer_check_test.cmake
cmake_minimum_required(VERSION 3.25)

string(RANDOM LENGTH 10 tag)
set(root ${WORK_DIR}/layer-check-${tag})
set(fixture ${root}/project)
set(build ${root}/build)
file(REMOVE_RECURSE ${root})

set(failures)
macro(fail text)
  list(APPEND failures "${text}")
endmacro()

function(put path content)
  file(WRITE ${fixture}/${path} "${content}")
endfunction()

# --- the project, whose every include passes
put(CMakeLists.txt [=[
cmake_minimum_required(VERSION 3.25)
project(layer_fixture CXX)
# The project's own, as the fixture's layers are declared with it.
set(LAYERS_CMAKE ${SOURCE_DIR}/cmake/layers.cmake)
add_library(mavrel_build_settings INTERFACE)
add_subdirectory(src)
add_subdirectory(tests)
]=])
put(src/CMakeLists.txt [=[
include(${LAYERS_CMAKE})
mavrel_layer(common SOURCES c.cpp)
mavrel_layer(api SOURCES a.cpp LAYERS common)
mavrel_layer(app SOURCES p.cpp LAYERS api)
mavrel_layer(shell SOURCES s.cpp LAYERS common)
add_executable(program app/main.cpp)
target_link_libraries(program PRIVATE mavrel_app)
target_include_directories(program PRIVATE ${PROJECT_BINARY_DIR}/layers/shell)
]=])
put(tests/CMakeLists.txt [=[
add_library(fixture_tests STATIC t.cpp)
target_link_libraries(fixture_tests PRIVATE mavrel_api)
mavrel_outside_include_check(fixture_tests ${PROJECT_SOURCE_DIR}/tests)
]=])
# Each file as it stands before (and after) every case.
function(original path content)
  put(${path} "${content}")
  set(original_${path} "${content}" PARENT_SCOPE)
endfunction()
original(src/common/c.h "#pragma once\ninline int c() { return 1; }\n")
original(src/common/c.cpp "#include \"common/c.h\"\n")
original(src/api/a.h "#pragma once\n#include \"common/c.h\"\n")
original(src/api/a.cpp "#include \"a.h\"\n#include \"api/a.h\"\n#include <vector>\n")
original(src/app/p.h "#pragma once\n#include \"api/a.h\"\n")
original(src/app/p.cpp "#include \"app/p.h\"\n#include \"common/c.h\"\n")
original(src/app/main.cpp "#include \"app/p.h\"\n#include \"shell/s.h\"\nint main() { return c(); }\n")
original(src/shell/s.h "#pragma once\n#include \"common/c.h\"\n")
original(src/shell/s.cpp "#include \"shell/s.h\"\n")
original(tests/t.cpp "#include \"api/a.h\"\n")

# Builds `targets` (all when none are given).
function(build out_ok out_text)
  set(targets)
  if(ARGN)
    set(targets --target ${ARGN})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${build} ${targets}
    RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE text)
  if(rc EQUAL 0)
    set(${out_ok} TRUE PARENT_SCOPE)
  else()
    set(${out_ok} FALSE PARENT_SCOPE)
  endif()
  set(${out_text} "${text}" PARENT_SCOPE)
endfunction()

execute_process(COMMAND ${CMAKE_COMMAND} -S ${fixture} -B ${build} -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX}
  -DSOURCE_DIR=${SOURCE_DIR}
  RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE text)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the fixture does not configure:\n${text}")
endif()
build(ok text)
if(NOT ok)
  message(FATAL_ERROR "the fixture, whose includes all keep to the table, does not build:\n${text}")
endif()

# A relative include past the table compiles, but the build fails before it: the layer's library
# waits for its check.
put(src/api/a.cpp "#include \"../app/p.h\"\n")
build(ok text)
if(ok)
  fail("the build passed with \"../app/p.h\" in src/api/a.cpp")
endif()
string(FIND "${text}" "src/api/a.cpp: \"../app/p.h\" reaches src/app/p.h" at)
if(at EQUAL -1)
  fail("the build failed without saying why:\n${text}")
endif()
put(src/api/a.cpp "${original_src/api/a.cpp}")

# One case: `path` written as `content` (a new file where the project has none), and the check of
# `target`, which compiles it, passes (`expected` empty) or fails saying `expected`. The file is
# then put back (or removed).
function(case target path content expected)
  put(${path} "${content}")
  string(REPLACE "\n" " " content "${content}")
  build(ok text ${target}_includes)
  if(expected STREQUAL "")
    if(NOT ok)
      fail("${path} with ${content}: refused, but it keeps to the table:\n${text}")
    endif()
  else()
    string(FIND "${text}" "${expected}" at)
    if(ok)
      fail("${path} with ${content}: the check passed; expected the refusal ${expected}")
    elseif(at EQUAL -1)
      fail("${path} with ${content}: the check failed without the refusal ${expected}:\n${text}")
    endif()
  endif()
  if(DEFINED original_${path})
    put(${path} "${original_${path}}")
  else()
    file(REMOVE ${fixture}/${path})
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

set(beyond "but mavrel_api does not link app (it reaches api common)")
# A relative name past the table, from a header that no source includes.
case(mavrel_api src/api/extra.h "#pragma once\n#include \"../app/p.h\"\n"
     "src/api/extra.h: \"../app/p.h\" reaches src/app/p.h, ${beyond}")
# A layer above by its plain name, quoted or not.
case(mavrel_common src/common/c.cpp "#include \"api/a.h\"\n"
     "src/common/c.cpp: \"api/a.h\" reaches src/api/a.h, but mavrel_common does not link api (it reaches common)")
case(mavrel_api src/api/a.cpp "#include <app/p.h>\n" "src/api/a.cpp: <app/p.h> reaches src/app/p.h, ${beyond}")
# Through another layer's root in the build tree, and by an absolute name.
case(mavrel_api src/api/a.cpp "#include <../app/app/p.h>\n"
     "src/api/a.cpp: <../app/app/p.h> reaches src/app/p.h, ${beyond}")
case(mavrel_api src/api/a.h "#include \"${fixture}/src/app/p.h\"\n" "reaches src/app/p.h, ${beyond}")
# A layer that the program reaches and its own layer does not.
case(mavrel_app src/app/p.cpp "#include \"shell/s.h\"\n"
     "src/app/p.cpp: \"shell/s.h\" reaches src/shell/s.h, but mavrel_app does not link shell (it reaches api app common)")
case(program src/app/main.cpp "#include \"shell/s.h\"\n#include \"../shell/s.h\"\nint main() { return 0; }\n" "")
# Out of src/ altogether, and a name that cannot be checked.
case(mavrel_api src/api/a.cpp "#include \"../../tests/t.cpp\"\n"
     "src/api/a.cpp: \"../../tests/t.cpp\" reaches tests/t.cpp, outside the layers of src/")
case(mavrel_api src/api/a.cpp "#define NAME \"common/c.h\"\n#include NAME\n" "src/api/a.cpp: #include NAME names no file")
# What the table allows: a linked layer by a relative name, the layer's own files, any layer's.
case(mavrel_api src/api/a.cpp "#include \"../common/c.h\"\n#include \"../api/a.h\"\n#include \"a.h\"\n" "")
case(mavrel_app src/app/p.cpp "#include \"common/c.h\"\n#include <api/a.h>\n#include \"p.h\"\n" "")
# The tests reach src/ through the layer roots only.
case(fixture_tests tests/t.cpp "#include \"../src/app/p.h\"\n"
     "tests/t.cpp: \"../src/app/p.h\" reaches src/app/p.h other than through its layer's include root (write \"app/p.h\")")
case(fixture_tests tests/t.cpp "#include \"common/c.h\"\n#include \"api/a.h\"\n" "")

# With every file put back, the checks pass again.
build(ok text)
if(NOT ok)
  fail("with every file put back, the build still fails:\n${text}")
endif()

file(REMOVE_RECURSE ${root})
if(failures)
  list(JOIN failures "\n\n" text)
  message(FATAL_ERROR "${text}")
endif()
