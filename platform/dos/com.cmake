# Turns a linked ELF file into a .COM program, refusing one over LIMIT bytes.
# Run as: cmake -DOBJCOPY=... -DELF=... -DCOM=... -DLIMIT=... -P com.cmake
# The image goes to a side file first, so that a program too large never
# stands where the next build would take it as up to date.

execute_process(COMMAND ${OBJCOPY} -O binary ${ELF} ${COM}.part RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    file(REMOVE ${COM}.part)
    message(FATAL_ERROR "objcopy failed on ${ELF}")
endif()
file(SIZE ${COM}.part size)
get_filename_component(name ${COM} NAME)
if(size GREATER LIMIT)
    file(REMOVE ${COM}.part ${COM})
    message(FATAL_ERROR "${name} is ${size} bytes, over the limit of ${LIMIT}")
endif()
file(RENAME ${COM}.part ${COM})
message("${name}: ${size} bytes (limit ${LIMIT})")
