# cmake -DPROGRAM=... -DSOURCE=page.scd -DOUTPUT=page.N -DSCDOC=scdoc
#       [-DCOMMANDS=a;b] -P render.cmake
# Writes a manual page: the scdoc source with its @HELP@ line replaced by
# what the program prints for --help (and, for each of COMMANDS, for
# "COMMAND --help"), so the page's options are always the program's own.
foreach(variable PROGRAM SOURCE OUTPUT SCDOC)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "render.cmake needs -D${variable}=")
  endif()
endforeach()

function(help_of out)
  execute_process(COMMAND ${PROGRAM} ${ARGN} --help
                  OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_VARIABLE errors)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${ARGN} --help failed (${rc}): ${errors}")
  endif()
  string(REGEX REPLACE "\n+$" "" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

help_of(help)
set(block "```\n${help}\n```")
foreach(command ${COMMANDS})
  help_of(text ${command})
  string(APPEND block "\n\n## ${command}\n\n```\n${text}\n```")
endforeach()

file(READ ${SOURCE} page)
string(FIND "${page}" "\n@HELP@\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${SOURCE} has no @HELP@ line")
endif()
string(REPLACE "\n@HELP@\n" "\n${block}\n" page "${page}")
file(WRITE ${OUTPUT}.scd "${page}")
execute_process(COMMAND ${SCDOC} INPUT_FILE ${OUTPUT}.scd OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE rc ERROR_VARIABLE errors)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "scdoc failed on ${OUTPUT}.scd: ${errors}")
endif()
