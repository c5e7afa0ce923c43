# Turns a linked ELF file into a .COM program, refusing one over LIMIT bytes.
# Run as: cmake -DOBJCOPY=... -DELF=... -DCOM=... -DLIMIT=... -P com.cmake
# The image goes to a side file first, so that a program too large never
# stands where the next build would take it as up to date.

execute_process(COMMAND ${OBJCOPY} -O binary ${ELF} ${COM}.new RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    file(REMOVE ${COM}.new)
    message(FATAL_ERROR "objcopy failed on ${ELF}")
endif()
file(SIZE ${COM}.new size)
get_filename_component(name ${COM} NAME)
if(size GREATER LIMIT)
    file(REMOVE ${COM}.new ${COM})
    message(FATAL_ERROR "${name} is ${size} bytes, over the limit of ${LIMIT}")
endif()
file(RENAME ${COM}.new ${COM})
message("${name}: ${size} bytes (limit ${LIMIT})")
