# Freestanding PE32+ images for the virtual machine's tests: real x86-64 PE/COFF code built from C by clang for its
# Windows target and linked by lld-link, the form in which firmware volumes and boot loaders carry code. The images
# call nothing but the service tables they are given (EFIAPI, the Microsoft x64 convention).
#
#   fw_add_pe_image(<name> SOURCES <files...> [ENTRY <symbol>] [SUBSYSTEM <n or lld-link name>]
#                   [ALIGN <bytes>] [FILE_ALIGN <bytes>] [STRIP_RELOCATIONS] [BASE <address>] [DEBUG_INFO]
#                   [DEFINES <d...>] [INCLUDES <dirs...>])
#
# Makes <binary dir>/<name>.efi and the target <name>; the property PE_IMAGE_FILE of the target holds the path.
# ENTRY defaults to EfiMain, SUBSYSTEM to 10 (EFI application; 11 boot-service driver, 12 runtime driver), ALIGN
# and FILE_ALIGN to 0x1000 (equal, so that the image runs in place from a firmware volume). STRIP_RELOCATIONS leaves
# the base relocations out (the image can then only run at its link address, BASE when given). DEBUG_INFO
# adds a debug directory whose code-view record names <binary dir>/<name>.pdb.
find_program(FW_PE_CLANG NAMES clang-14 clang)
find_program(FW_PE_LLD_LINK NAMES lld-link-14 lld-link)

function(fw_add_pe_image name)
  cmake_parse_arguments(A "STRIP_RELOCATIONS;DEBUG_INFO" "ENTRY;SUBSYSTEM;ALIGN;FILE_ALIGN;BASE" "SOURCES;DEFINES;INCLUDES"
                        ${ARGN})
  if(NOT FW_PE_CLANG OR NOT FW_PE_LLD_LINK)
    message(FATAL_ERROR "fw_add_pe_image(${name}): clang and lld-link are needed (scripts/setup.sh installs them)")
  endif()
  if(NOT A_ENTRY)
    set(A_ENTRY EfiMain)
  endif()
  if(NOT A_SUBSYSTEM)
    set(A_SUBSYSTEM 10)
  endif()
  if(A_SUBSYSTEM STREQUAL "10")
    set(A_SUBSYSTEM efi_application)
  elseif(A_SUBSYSTEM STREQUAL "11")
    set(A_SUBSYSTEM efi_boot_service_driver)
  elseif(A_SUBSYSTEM STREQUAL "12")
    set(A_SUBSYSTEM efi_runtime_driver)
  endif()
  if(NOT A_ALIGN)
    set(A_ALIGN 0x1000)
  endif()
  if(NOT A_FILE_ALIGN)
    set(A_FILE_ALIGN ${A_ALIGN})
  endif()
  set(flags --target=x86_64-unknown-windows-msvc -ffreestanding -fno-builtin -fno-stack-protector
            -mno-stack-arg-probe -fno-asynchronous-unwind-tables -mno-red-zone -O1 -Wall -Werror)
  foreach(d ${A_DEFINES})
    list(APPEND flags -D${d})
  endforeach()
  foreach(dir ${A_INCLUDES})
    list(APPEND flags -I${dir})
  endforeach()
  set(objects "")
  foreach(source ${A_SOURCES})
    get_filename_component(absolute ${source} ABSOLUTE)
    get_filename_component(stem ${source} NAME_WE)
    set(object ${CMAKE_CURRENT_BINARY_DIR}/${name}.dir/${stem}.obj)
    add_custom_command(OUTPUT ${object} COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/${name}.dir
                       COMMAND ${FW_PE_CLANG} ${flags} -c ${absolute} -o ${object}
                       DEPENDS ${absolute} COMMENT "PE32+ object ${name}/${stem}.obj" VERBATIM)
    list(APPEND objects ${object})
  endforeach()
  set(image ${CMAKE_CURRENT_BINARY_DIR}/${name}.efi)
  set(link_flags /nologo /subsystem:${A_SUBSYSTEM} /entry:${A_ENTRY} /nodefaultlib /align:${A_ALIGN}
                 /filealign:${A_FILE_ALIGN})
  if(NOT A_ALIGN EQUAL 0x1000)
    # lld-link warns of any other section alignment unless the image is marked a driver; the mark changes no
    # byte of an EFI image.
    list(APPEND link_flags /driver)
  endif()
  if(A_STRIP_RELOCATIONS)
    list(APPEND link_flags /fixed)
  else()
    list(APPEND link_flags /fixed:no)
  endif()
  if(A_BASE)
    list(APPEND link_flags /base:${A_BASE})
  endif()
  if(A_DEBUG_INFO)
    list(APPEND link_flags /debug /pdb:${CMAKE_CURRENT_BINARY_DIR}/${name}.pdb)
  endif()
  add_custom_command(OUTPUT ${image} COMMAND ${FW_PE_LLD_LINK} ${link_flags} ${objects} /out:${image}
                     DEPENDS ${objects} COMMENT "PE32+ image ${name}.efi" VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${image})
  set_target_properties(${name} PROPERTIES PE_IMAGE_FILE ${image})
endfunction()
