# Files built into the program as bytes.

# The root certificate authorities that server certificates are verified against. They are
# assembled into mavrel_core at build time, so the program never reads a certificate store at run
# time. The bytes are followed by a NUL so they can also be read as one C string.
if(NOT EXISTS "${MAVREL_CA_BUNDLE}")
  message(FATAL_ERROR "MAVREL_CA_BUNDLE: ${MAVREL_CA_BUNDLE} does not exist (Debian package ca-certificates)")
endif()
set(MAVREL_CA_BUNDLE_ASM "${CMAKE_CURRENT_BINARY_DIR}/generated/ca_bundle.S")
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
target_sources(mavrel_core PRIVATE "${MAVREL_CA_BUNDLE_ASM}")
# The assembler's dependency scan does not see .incbin.
set_source_files_properties("${MAVREL_CA_BUNDLE_ASM}" PROPERTIES OBJECT_DEPENDS "${MAVREL_CA_BUNDLE}")
