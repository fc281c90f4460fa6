# A warning id outside the table of internal/base/warnings.h does not
# build: a file that gives one is refused by the compiler, and the same file
# giving an id of the table compiles, so the refusal is the id's. Run as
# cmake -DCXX=<compiler> -DSOURCE=<top directory> -DWORK=<directory> -P <this file>.
foreach(var CXX SOURCE WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not given")
  endif()
endforeach()
file(MAKE_DIRECTORY "${WORK}")

function(try_id id out)
  set(file "${WORK}/warning_${out}.cpp")
  file(WRITE "${file}" "#include \"internal/base/made.h\"\n"
                       "void give(base::Made& made) { made.Warn(\"${id}\", base::Error::New(\"x\")); }\n")
  execute_process(COMMAND "${CXX}" -std=c++20 -fsyntax-only -I "${SOURCE}" "${file}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE text)
  set(${out}_rc "${rc}" PARENT_SCOPE)
  set(${out}_text "${text}" PARENT_SCOPE)
endfunction()

try_id("left-out" known)
if(NOT known_rc EQUAL 0)
  message(FATAL_ERROR "an id of the table does not build:\n${known_text}")
endif()
try_id("left-outside" unknown)
if(unknown_rc EQUAL 0)
  message(FATAL_ERROR "an id outside the table builds")
endif()
if(NOT unknown_text MATCHES "warnings\\.h")
  message(FATAL_ERROR "the compiler refused an id outside the table for another reason:\n${unknown_text}")
endif()
