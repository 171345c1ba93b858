# Preprocesses a file that includes <channels/channel.h> and one that includes
# <thread>, <optional> and <atomic>, which a program handing values between
# threads includes anyway, and fails if the first comes to more than
# 1.25 times the second, in bytes: the channel's headers must stay light to
# include. Run by ctest:
#   cmake -DCXX=compiler "-DFLAGS=flags" "-DINCLUDES=dir;dir" -DWORK=dir -P header_weight.cmake
set(limit_percent 125)

file(WRITE ${WORK}/standard.cpp "#include <thread>\n#include <optional>\n#include <atomic>\n")
file(WRITE ${WORK}/channel.cpp "#include <channels/channel.h>\n")
separate_arguments(flags NATIVE_COMMAND "${FLAGS}")
set(include_flags)
foreach(dir IN LISTS INCLUDES)
  list(APPEND include_flags -I${dir})
endforeach()

foreach(name standard channel)
  execute_process(COMMAND ${CXX} ${flags} ${include_flags} -E ${WORK}/${name}.cpp -o ${WORK}/${name}.i
                  RESULT_VARIABLE failed ERROR_VARIABLE errors)
  if(failed)
    message(FATAL_ERROR "${CXX} could not preprocess ${name}.cpp: ${errors}")
  endif()
  file(SIZE ${WORK}/${name}.i ${name}_bytes)
endforeach()

math(EXPR percent "100 * ${channel_bytes} / ${standard_bytes}")
message(STATUS "<channels/channel.h>: ${channel_bytes} bytes preprocessed; <thread>, <optional> and <atomic>: "
               "${standard_bytes}; ${percent} % of them")
if(percent GREATER limit_percent)
  message(FATAL_ERROR "<channels/channel.h> preprocesses to ${percent} % of what <thread>, <optional> and "
                      "<atomic> do, over the ${limit_percent} % allowed: a header it includes, directly or "
                      "not, has grown heavy (see which with -H)")
endif()
