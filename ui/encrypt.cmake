# cmake -DTOOL=z7-tmplcrypt -DIN=x.ui -DOUT=x.gte -P encrypt.cmake
# Writes through a temporary file so a failed run leaves no half template.
execute_process(COMMAND ${TOOL} encrypt ${IN}
  OUTPUT_FILE ${OUT}.part RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUT}.part)
  message(FATAL_ERROR "z7-tmplcrypt failed on ${IN}: ${err}")
endif()
file(RENAME ${OUT}.part ${OUT})
