# The sanitizer build (-DVB_SANITIZE=ON, build-sanitize/ in scripts/test.sh):
# every host program (build tools, host tests, fuzz targets) is compiled with
# AddressSanitizer and UndefinedBehaviorSanitizer. A finding ends the program
# (-fno-sanitize-recover), leak checking stays on. Host code also carries the
# fuzzer's coverage instrumentation so that the fuzz targets under tests/fuzz
# link the same host libraries as the tests. Firmware and bare-metal code is
# built exactly as in the plain build.
option(VB_SANITIZE "build host code with ASan and UBSan, and the fuzz targets" OFF)
set(SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

# Called once every target exists. Host targets are those compiled without a
# --target= option of their own: whoever adds a firmware or bare-metal target
# names its target, so no list here has to follow the tree.
function(sanitize_host_targets)
    if(NOT VB_SANITIZE)
        return()
    endif()
    set(dirs ${CMAKE_SOURCE_DIR})
    while(dirs)
        list(POP_FRONT dirs dir)
        get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
        list(APPEND dirs ${subdirs})
        get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
        foreach(target ${targets})
            get_target_property(type ${target} TYPE)
            if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY)$")
                continue()
            endif()
            get_target_property(options ${target} COMPILE_OPTIONS)
            string(FIND "${options}" "--target=" at)
            if(at GREATER -1)
                continue()
            endif()
            target_compile_options(${target} PRIVATE
                "$<$<COMPILE_LANGUAGE:C,CXX>:${SANITIZE_FLAGS};-fsanitize=fuzzer-no-link>")
            if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY)$")
                target_link_options(${target} PRIVATE ${SANITIZE_FLAGS})
            endif()
        endforeach()
    endwhile()
endfunction()
