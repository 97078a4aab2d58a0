# Fails when the library refers to a routine that ends the process. The library reports
# every failure through svdkit::status (or an exception) and never ends the process, so no
# object in it may call exit, _exit, _Exit, quick_exit, abort, std::terminate or the
# failure routine of assert(). Indirect calls count too: std::thread's destructor and move
# assignment call std::terminate, and a noexcept function that catches only some
# exception types calls it for the others.
#
# cmake -DNM=<nm of the target> -DLIBRARY=<libsvdkit.a> -P no-process-exit.cmake
cmake_minimum_required(VERSION 3.21)
if(NOT NM OR NOT LIBRARY)
  message(FATAL_ERROR "usage: cmake -DNM=... -DLIBRARY=... -P ${CMAKE_CURRENT_LIST_FILE}")
endif()
# Undefined symbols, each line prefixed with the archive member that refers to it.
execute_process(COMMAND "${NM}" -A -u "${LIBRARY}"
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${err}")
endif()
# Every object of the library allocates or calls another: a listing without malloc or
# operator new was not read.
if(NOT listing MATCHES "[ \t](malloc|_Znwm|_Znwj)\n")
  message(FATAL_ERROR "${NM} listed no allocation in ${LIBRARY}; nothing was checked:\n${listing}")
endif()
# Mangled names: _ZSt9terminatev is std::terminate().
set(ending exit _exit _Exit quick_exit abort _ZSt9terminatev __assert_fail)
set(found "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line MATCHES "^(.*):[ \t]+U[ \t]+([^ \t]+)$")
    get_filename_component(member "${CMAKE_MATCH_1}" NAME)
    set(symbol "${CMAKE_MATCH_2}")
    # Versioned references (exit@GLIBC_2.2.5) name the same routine.
    string(REGEX REPLACE "@.*$" "" symbol "${symbol}")
    if(symbol IN_LIST ending)
      list(APPEND found "${member}: ${symbol}")
    endif()
  endif()
endforeach()
list(LENGTH found count)
if(count GREATER 0)
  list(JOIN found "\n  " shown)
  message(FATAL_ERROR "${count} reference(s) to a routine that ends the process in ${LIBRARY}:\n  ${shown}")
endif()
message(STATUS "no routine that ends the process is referred to in ${LIBRARY}")
