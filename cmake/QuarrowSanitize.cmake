# QUARROW_SANITIZE: "address;undefined" or "thread" (or empty). Applies to every target
# of this build, so the tests and tools run instrumented too.
if(QUARROW_SANITIZE)
    list(JOIN QUARROW_SANITIZE "," _quarrow_sanitizers)
    if("thread" IN_LIST QUARROW_SANITIZE AND "address" IN_LIST QUARROW_SANITIZE)
        message(FATAL_ERROR "QUARROW_SANITIZE: thread cannot be combined with address")
    endif()
    add_compile_options(-fsanitize=${_quarrow_sanitizers} -fno-sanitize-recover=all
                        -fno-omit-frame-pointer -g)
    add_link_options(-fsanitize=${_quarrow_sanitizers} -fno-sanitize-recover=all)
    message(STATUS "quarrow sanitizers: ${_quarrow_sanitizers}")
endif()
