# Fails when the machine code of the classic algorithm's objects (the reference core, the
# engine and the library API) holds a fused multiply-add instruction. Their results are
# fixed by the order of operations with each product rounded on its own; a fused
# multiply-add rounds once and changes the last bits. -ffp-contract=off forbids the compiler
# to form one, but not every pass honours it: GCC 12 at -O3 turns the interleaved
# x c + y s / y c - x s of a plane rotation into AVX-512's vfmsubadd (AVX-512F has its own
# fused instructions, which -mno-fma does not remove). So the instructions are looked for
# in the objects themselves, on every target that is built. The blocked algorithm's kernels
# (kernels/) use fused multiply-adds explicitly, as their contract says, and are not listed.
#
# cmake -DOBJDUMP=<objdump of the target> "-DOBJECTS=<object>|<object>|..." -P no-fused-multiply-add.cmake
if(NOT OBJDUMP OR NOT OBJECTS)
  message(FATAL_ERROR "usage: cmake -DOBJDUMP=... -DOBJECTS=... -P ${CMAKE_CURRENT_LIST_FILE}")
endif()
string(REPLACE "|" ";" objects "${OBJECTS}")
list(LENGTH objects object_count)
execute_process(COMMAND "${OBJDUMP}" -d --no-show-raw-insn ${objects}
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} failed: ${err}")
endif()
string(LENGTH "${listing}" size)
if(size LESS 10000)
  message(FATAL_ERROR "${OBJDUMP} listed only ${size} bytes of ${object_count} objects: nothing was checked")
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
  message(FATAL_ERROR "${count} fused multiply-add instruction(s) in the classic objects:\n  ${shown}")
endif()
message(STATUS "no fused multiply-add in ${object_count} objects (${size} bytes of listing)")
