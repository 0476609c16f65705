# Helpers for the three kinds of target this project builds:
#   host      - ordinary host code: the build tools, GoogleTest suites and the
#               simulated firmware. Firmware calls still use the UEFI convention.
#   uefi      - freestanding PE32+ EFI applications (x86-64, or IA32 for fixtures).
#   baremetal - freestanding position-independent ELF objects for the kernel image.
#   realmode  - freestanding 16-bit code (32-bit ELF objects) for the real-mode
#               setup program of the BIOS boot path.

# Firmware code sees include/ (the UEFI and boot-protocol definitions) and
# what its library names; test code may include anything (tests/CMakeLists.txt).
set(TEST_INCLUDE_DIRS ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/kernel-image
    ${CMAKE_SOURCE_DIR})

# __FILE__ in log lines reads "../src/boot/stub.cpp" whatever the build directory.
set(SOURCE_PREFIX_FLAGS "-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=../")

# The same warnings on every target, host code included.
set(WARNING_FLAGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

set(FREESTANDING_CXX_FLAGS
    -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -nostdinc++
    -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-use-cxa-atexit
    ${WARNING_FLAGS})

# Host builds of the firmware code: no exceptions or RTTI there either.
set(HOST_CXX_FLAGS -fno-exceptions -fno-rtti ${WARNING_FLAGS})

set(UEFI_X64_FLAGS --target=x86_64-unknown-windows -mno-red-zone -mno-stack-arg-probe
    -fstack-protector-strong -mno-sse -mno-mmx)
set(UEFI_IA32_FLAGS --target=i686-unknown-windows -mno-stack-arg-probe -mno-sse -mno-mmx)

# -fdirect-access-external-data: globals declared extern in one object and
# defined in another are reached PC-relative, not through a GOT slot (which
# would hold an absolute address in the relocation-free image).
set(BAREMETAL_FLAGS --target=x86_64-unknown-none-elf -fpie -fvisibility=hidden -fdirect-access-external-data
    -mgeneral-regs-only -mno-red-zone -fno-stack-protector -fno-builtin-printf)

# 16-bit code with 32-bit operands: clang's -m16 with register arguments, no
# SSE or x87 in generated code, nothing from a runtime library. The unwind
# flags go to assembly too, which FREESTANDING_CXX_FLAGS would not reach.
set(REALMODE_FLAGS --target=i386-unknown-none-elf -m16 -Os -ffreestanding -fno-pic -mregparm=3
    -mgeneral-regs-only -fno-builtin -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables
    ${WARNING_FLAGS})

# collect_objects(OBJS_VAR DEPS_VAR objlib...): the object files of the object
# libraries, and what a link command built from them depends on.
function(collect_objects objs_var deps_var)
    set(objs)
    set(deps)
    foreach(lib ${ARGN})
        list(APPEND objs $<TARGET_OBJECTS:${lib}>)
        list(APPEND deps ${lib} $<TARGET_OBJECTS:${lib}>)
    endforeach()
    set(${objs_var} ${objs} PARENT_SCOPE)
    set(${deps_var} ${deps} PARENT_SCOPE)
endfunction()

# uefi_object_library(NAME [ARCH x64|ia32] SOURCES ... [INCLUDES ...] [DEFINES ...])
function(uefi_object_library name)
    cmake_parse_arguments(A "" "ARCH" "SOURCES;INCLUDES;DEFINES;OPTIONS" ${ARGN})
    if(NOT A_ARCH)
        set(A_ARCH x64)
    endif()
    add_library(${name} OBJECT ${A_SOURCES})
    if(A_ARCH STREQUAL "ia32")
        set(arch_flags ${UEFI_IA32_FLAGS})
    else()
        set(arch_flags ${UEFI_X64_FLAGS})
    endif()
    target_compile_options(${name} PRIVATE ${arch_flags}
        $<$<COMPILE_LANGUAGE:CXX>:${FREESTANDING_CXX_FLAGS}>
        $<$<COMPILE_LANGUAGE:C>:-ffreestanding>
        ${SOURCE_PREFIX_FLAGS} ${A_OPTIONS})
    target_compile_definitions(${name} PRIVATE VB_TARGET_UEFI=1 ${A_DEFINES})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/include ${A_INCLUDES})
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
endfunction()

# uefi_application(NAME ENTRY sym [ARCH x64|ia32] OBJECTS objlib... [LINK_OPTIONS ...])
# Links ${EFI_OUTPUT_DIR}/NAME.efi and makes target NAME build it.
function(uefi_application name)
    cmake_parse_arguments(A "" "ENTRY;ARCH" "OBJECTS;LINK_OPTIONS" ${ARGN})
    if(A_ARCH STREQUAL "ia32")
        set(machine x86)
    else()
        set(machine x64)
    endif()
    collect_objects(objs deps ${A_OBJECTS})
    set(out ${EFI_OUTPUT_DIR}/${name}.efi)
    add_custom_command(OUTPUT ${out}
        COMMAND ${LLD_LINK} -nologo -machine:${machine} -subsystem:efi_application
                -entry:${A_ENTRY} -nodefaultlib -opt:ref -debug:none -Brepro
                -merge:.bss=.data ${A_LINK_OPTIONS}
                ${objs} -out:${out}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/pe-rename-section.py ${out} .rdata .rodata
        DEPENDS ${deps} ${CMAKE_SOURCE_DIR}/tools/pe-rename-section.py
        COMMAND_EXPAND_LISTS
        COMMENT "Linking EFI application ${name}.efi")
    add_custom_target(${name} ALL DEPENDS ${out})
    set_target_properties(${name} PROPERTIES EFI_FILE ${out})
endfunction()

# baremetal_object_library(NAME SOURCES ... [INCLUDES ...] [DEFINES ...] [OPTIONS ...])
function(baremetal_object_library name)
    cmake_parse_arguments(A "" "" "SOURCES;INCLUDES;DEFINES;OPTIONS" ${ARGN})
    add_library(${name} OBJECT ${A_SOURCES})
    target_compile_options(${name} PRIVATE ${BAREMETAL_FLAGS}
        $<$<COMPILE_LANGUAGE:CXX>:${FREESTANDING_CXX_FLAGS}>
        $<$<COMPILE_LANGUAGE:C>:-ffreestanding>
        ${SOURCE_PREFIX_FLAGS} ${A_OPTIONS})
    target_compile_definitions(${name} PRIVATE VB_TARGET_BAREMETAL=1 ${A_DEFINES})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/include ${A_INCLUDES})
endfunction()

# realmode_object_library(NAME SOURCES ... [INCLUDES ...] [DEFINES ...] [OPTIONS ...])
function(realmode_object_library name)
    cmake_parse_arguments(A "" "" "SOURCES;INCLUDES;DEFINES;OPTIONS" ${ARGN})
    add_library(${name} OBJECT ${A_SOURCES})
    target_compile_options(${name} PRIVATE ${REALMODE_FLAGS}
        $<$<COMPILE_LANGUAGE:CXX>:${FREESTANDING_CXX_FLAGS}>
        ${SOURCE_PREFIX_FLAGS} ${A_OPTIONS})
    target_compile_definitions(${name} PRIVATE VB_TARGET_REALMODE=1 ${A_DEFINES})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/include ${A_INCLUDES})
endfunction()

# baremetal_elf(NAME SCRIPT ld-script OBJECTS objlib... [LINK_OPTIONS ...] [PIC_CHECK])
# Links ${CMAKE_CURRENT_BINARY_DIR}/NAME.elf with ld.lld. PIC_CHECK fails the
# build when the linked image holds a dynamic or absolute relocation.
function(baremetal_elf name)
    cmake_parse_arguments(A "PIC_CHECK" "SCRIPT" "OBJECTS;LINK_OPTIONS" ${ARGN})
    collect_objects(objs deps ${A_OBJECTS})
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.elf)
    set(script_opt)
    if(A_SCRIPT)
        set(script_opt -T ${A_SCRIPT})
        list(APPEND deps ${A_SCRIPT})
    endif()
    set(check_cmd)
    if(A_PIC_CHECK)
        set(check_cmd COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/check-pic-elf.py
                      --delete-on-failure ${out})
        list(APPEND deps ${CMAKE_SOURCE_DIR}/tools/check-pic-elf.py)
    endif()
    add_custom_command(OUTPUT ${out}
        COMMAND ${LD_LLD} --emit-relocs -static --no-dynamic-linker -z noexecstack --build-id=none
                ${script_opt} ${A_LINK_OPTIONS} ${objs} -o ${out}
        ${check_cmd}
        DEPENDS ${deps}
        COMMAND_EXPAND_LISTS
        VERBATIM
        COMMENT "Linking bare-metal ELF ${name}.elf")
    add_custom_target(${name} ALL DEPENDS ${out})
    set_target_properties(${name} PROPERTIES ELF_FILE ${out})
endfunction()

# dual_target_library(NAME TARGETS uefi|uefi_x64|uefi_ia32|baremetal|realmode... [EXPORT dir...]
#                     [INCLUDES dir...] [LINK lib...] [SUBDIRS dir...])
# One library built for the host and for its firmware targets from the .cpp
# and .S files of the calling folder and of its SUBDIRS (one level, named
# relative to it):
#   NAME_host      static host library, for the host tests: every .cpp except
#                  the target-only ones (*-uefi.cpp, *-baremetal.cpp,
#                  *-realmode.cpp);
#   NAME_<TARGET>  object library per target (uefi is x86-64): every file
#                  except *-host.cpp (the host seams) and the other kinds of
#                  target's files.
# EXPORT is the include directory that users of the library get (NAME_headers);
# the library itself sees only include/, its INCLUDES and the exports of what
# it LINKs, so an include that runs the wrong way between layers fails to build.
function(dual_target_library name)
    cmake_parse_arguments(A "" "" "TARGETS;EXPORT;INCLUDES;LINK;SUBDIRS" ${ARGN})
    set(patterns)
    foreach(dir . ${A_SUBDIRS})
        list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.S)
    endforeach()
    file(GLOB all CONFIGURE_DEPENDS ${patterns})

    add_library(${name}_headers INTERFACE)
    target_include_directories(${name}_headers INTERFACE ${CMAKE_SOURCE_DIR}/include ${A_EXPORT})
    set(deps_headers)
    foreach(lib ${A_LINK})
        list(APPEND deps_headers ${lib}_headers)
    endforeach()
    target_link_libraries(${name}_headers INTERFACE ${deps_headers})

    set(host_sources ${all})
    list(FILTER host_sources EXCLUDE REGEX "(-uefi\\.cpp|-baremetal\\.cpp|-realmode\\.cpp|\\.S)$")
    add_library(${name}_host STATIC ${host_sources})
    target_include_directories(${name}_host PRIVATE ${CMAKE_SOURCE_DIR}/include ${A_INCLUDES})
    target_compile_options(${name}_host PRIVATE ${SOURCE_PREFIX_FLAGS} ${HOST_CXX_FLAGS})
    target_compile_definitions(${name}_host PUBLIC VB_TARGET_HOST=1)
    target_link_libraries(${name}_host INTERFACE ${name}_headers)
    foreach(lib ${A_LINK})
        target_link_libraries(${name}_host PUBLIC ${lib}_host)
    endforeach()

    foreach(target ${A_TARGETS})
        set(sources ${all})
        if(target MATCHES "^uefi")
            list(FILTER sources EXCLUDE REGEX "(-host\\.cpp|-baremetal\\.cpp|-realmode\\.cpp)$")
            if(target STREQUAL "uefi_ia32")
                uefi_object_library(${name}_${target} ARCH ia32 SOURCES ${sources})
            else()
                uefi_object_library(${name}_${target} ARCH x64 SOURCES ${sources})
            endif()
        elseif(target STREQUAL "baremetal")
            list(FILTER sources EXCLUDE REGEX "(-host\\.cpp|-uefi\\.cpp|-realmode\\.cpp)$")
            baremetal_object_library(${name}_${target} SOURCES ${sources})
        elseif(target STREQUAL "realmode")
            list(FILTER sources EXCLUDE REGEX "(-host\\.cpp|-uefi\\.cpp|-baremetal\\.cpp)$")
            realmode_object_library(${name}_${target} SOURCES ${sources})
        else()
            message(FATAL_ERROR "dual_target_library(${name}): unknown target ${target}")
        endif()
        target_include_directories(${name}_${target} PRIVATE ${A_INCLUDES})
        target_link_libraries(${name}_${target} PRIVATE ${deps_headers})
    endforeach()
endfunction()
