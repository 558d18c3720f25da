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
endfunction()
