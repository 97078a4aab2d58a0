# Fails when the library's machine code holds a fused multiply-add instruction. Every result
# is fixed by its order of operations with each product rounded on its own; a fused
# multiply-add rounds once and changes the last bits. -ffp-contract=off forbids the compiler
# to form one, but not every pass honours it: GCC 12 at -O3 turns the interleaved
# x c + y s / y c - x s of a plane rotation into AVX-512's vfmsubadd (AVX-512F has its own
# fused instructions, which -mno-fma does not remove). So the instructions are looked for
# in the objects themselves, on every target that is built.
#
# cmake -DOBJDUMP=<objdump of the target> -DLIBRARY=<libsvdkit.a> -P no-fused-multiply-add.cmake
if(NOT OBJDUMP OR NOT LIBRARY)
  message(FATAL_ERROR "usage: cmake -DOBJDUMP=... -DLIBRARY=... -P ${CMAKE_CURRENT_LIST_FILE}")
endif()
execute_process(COMMAND "${OBJDUMP}" -d --no-show-raw-insn "${LIBRARY}"
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} failed on ${LIBRARY}: ${err}")
endif()
string(LENGTH "${listing}" size)
if(size LESS 10000)
  message(FATAL_ERROR "${OBJDUMP} listed only ${size} bytes of ${LIBRARY}: nothing was checked")
endif()
# Mnemonics of the fused operations:
#   x86     vfmadd*, vfmsub*, vfnmadd*, vfnmsub* (including vfmaddsub/vfmsubadd), FMA4's
#           vfmaddpd & co.
#   AArch64 fmadd, fmsub, fnmadd, fnmsub (scalar), fmla, fmls (vector)
#   s390x   madb(r), msdb(r), maeb(r), mseb(r), wfmadb, wfmsdb, wfnmadb, wfnmsdb, vfma*, vfms*,
#           vfnma*, vfnms*
set(fused
    "[ \t]v?fn?m(add|sub)[a-z0-9]*[ \t]"
    "[ \t]fml[as][ \t]"
    "[ \t][mM][aAsS][dDeE][bB][rR]?[ \t]"
    "[ \t][wv]fn?m[as][a-z]*[ \t]")
set(found "")
string(REPLACE "\n" ";" lines "${listing}")
set(function "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-f]+ <(.*)>:$")
    set(function "${CMAKE_MATCH_1}")
    continue()
  endif()
  foreach(pattern IN LISTS fused)
    if(line MATCHES "${pattern}")
      list(APPEND found "${function}: ${line}")
      break()
    endif()
  endforeach()
endforeach()
list(LENGTH found count)
if(count GREATER 0)
  list(JOIN found "\n  " shown)
  message(FATAL_ERROR "${count} fused multiply-add instruction(s) in ${LIBRARY}:\n  ${shown}")
endif()
message(STATUS "no fused multiply-add in ${LIBRARY} (${size} bytes of listing)")
