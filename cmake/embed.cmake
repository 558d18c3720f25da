# Files built into the program as bytes.

# The root certificate authorities that server certificates are verified against. They are
# assembled into mavrel_net at build time, so the program never reads a certificate store at run
# time. The bytes are followed by a NUL so they can also be read as one C string.
if(NOT EXISTS "${MAVREL_CA_BUNDLE}")
  message(FATAL_ERROR "MAVREL_CA_BUNDLE: ${MAVREL_CA_BUNDLE} does not exist (Debian package ca-certificates)")
endif()
set(MAVREL_CA_BUNDLE_ASM "${PROJECT_BINARY_DIR}/generated/ca_bundle.S")
file(CONFIGURE OUTPUT "${MAVREL_CA_BUNDLE_ASM}" @ONLY CONTENT [=[
  .section .rodata
  .global mavrel_ca_bundle
  .type mavrel_ca_bundle, @object
  .balign 16
mavrel_ca_bundle:
  .incbin "@MAVREL_CA_BUNDLE@"
mavrel_ca_bundle_end:
  .byte 0
  .size mavrel_ca_bundle, . - mavrel_ca_bundle
  .global mavrel_ca_bundle_size
  .type mavrel_ca_bundle_size, @object
  .balign 8
mavrel_ca_bundle_size:
  .quad mavrel_ca_bundle_end - mavrel_ca_bundle
  .size mavrel_ca_bundle_size, 8
  .section .note.GNU-stack,"",@progbits
]=])
target_sources(mavrel_net PRIVATE "${MAVREL_CA_BUNDLE_ASM}")
# The assembler's dependency scan does not see .incbin.
set_source_files_properties("${MAVREL_CA_BUNDLE_ASM}" PROPERTIES OBJECT_DEPENDS "${MAVREL_CA_BUNDLE}")

# The page (ui/), Brotli-compressed with its script digest, and the window icon's images (icons/).
# A small host tool writes them out as C++ sources.
add_executable(mavrel_embed ${PROJECT_SOURCE_DIR}/tools/embed.cpp)
target_link_libraries(mavrel_embed PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

set(MAVREL_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${MAVREL_GENERATED_DIR})

# The page's script is app.js and the modules it imports: the page's policy allows each script file
# of the table, and index.html preloads each one.
set(MAVREL_PAGE_FILES index.html style.css app.js format.js dom.js state.js dialogs.js presses.js queue.js
  footer.js report.js drawing.js session.js picker.js signin.js)
set(page_args)
set(page_deps)
foreach(f ${MAVREL_PAGE_FILES})
  list(APPEND page_args "/${f}=${PROJECT_SOURCE_DIR}/ui/${f}")
  list(APPEND page_deps ${PROJECT_SOURCE_DIR}/ui/${f})
endforeach()
set(MAVREL_PAGE_ASSETS_SOURCE ${MAVREL_GENERATED_DIR}/page_assets.cpp)
add_custom_command(
  OUTPUT ${MAVREL_PAGE_ASSETS_SOURCE}
  COMMAND mavrel_embed pages ${MAVREL_PAGE_ASSETS_SOURCE} /app.js ${page_args}
  DEPENDS mavrel_embed ${page_deps}
  COMMENT "Compressing the page files"
  VERBATIM)

# The scripts that the shell puts into the page before the page's own script (hostBridge, then
# what adds to it), in that order. They are not page files: the page's origin does not serve them,
# and the page's content policy need not allow them (a script the view injects is not the page's).
set(MAVREL_BRIDGE_FILES bridge.js bridge-dialog.js)
set(bridge_args)
set(bridge_deps)
foreach(f ${MAVREL_BRIDGE_FILES})
  list(APPEND bridge_args "/${f}=${PROJECT_SOURCE_DIR}/ui/${f}")
  list(APPEND bridge_deps ${PROJECT_SOURCE_DIR}/ui/${f})
endforeach()
set(MAVREL_BRIDGE_SOURCE ${MAVREL_GENERATED_DIR}/bridge_scripts.cpp)
add_custom_command(
  OUTPUT ${MAVREL_BRIDGE_SOURCE}
  COMMAND mavrel_embed scripts ${MAVREL_BRIDGE_SOURCE} ${bridge_args}
  DEPENDS mavrel_embed ${bridge_deps}
  COMMENT "Embedding the bridge scripts"
  VERBATIM)

# The window icon's image group: six PNG images, 16 to 256 pixels square.
set(MAVREL_ICON_SIZES 16 24 32 48 64 256)
set(icon_args)
set(icon_deps)
foreach(s ${MAVREL_ICON_SIZES})
  list(APPEND icon_args "${s}=${PROJECT_SOURCE_DIR}/icons/${s}x${s}.png")
  list(APPEND icon_deps ${PROJECT_SOURCE_DIR}/icons/${s}x${s}.png)
endforeach()
set(MAVREL_ICON_SOURCE ${MAVREL_GENERATED_DIR}/icon_images.cpp)
add_custom_command(
  OUTPUT ${MAVREL_ICON_SOURCE}
  COMMAND mavrel_embed icons ${MAVREL_ICON_SOURCE} ${icon_args}
  DEPENDS mavrel_embed ${icon_deps}
  COMMENT "Embedding the icon images"
  VERBATIM)
target_sources(mavrel_platform PRIVATE ${MAVREL_ICON_SOURCE})
