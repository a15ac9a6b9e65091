# Checks that a shared object takes from the host's libraries only the operations listed
# in ALLOWED (one demangled name a line, '#' comments), and nothing unlisted from elsewhere
# beside the C and C++ runtime.
#   cmake -DNM=nm -DLIBRARY=libconfiguresystem.so -DHOST_LIBRARIES="libzclhost.so;libqar.so"
#         -DALLOWED=imports.txt [-DSANITIZED=ON] -P check_imports.cmake
# The runtime's symbols carry a version (strdup@GLIBC_2.2.5); weak references and the
# instrumentation's own (__asan_*, __ubsan_*, __gcov_*, ...) are the toolchain's. Under the
# sanitizers the runtime's allocation operators lose their version, so only the host's
# libraries are checked there, and the type information the vptr check reads is allowed.

# The dynamic symbols of `file` whose kind matches `kinds`, demangled, in `out`.
function(dynamic_symbols file options kinds out)
  execute_process(COMMAND ${NM} -D -C ${options} ${file}
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${file}")
  endif()
  string(REPLACE "\n" ";" listing "${listing}")
  set(names "")
  foreach(line IN LISTS listing)
    if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) (.+)$")
      set(kind "${CMAKE_MATCH_1}")
      set(name "${CMAKE_MATCH_2}")
      if(kind MATCHES "^[${kinds}]$")
        list(APPEND names "${name}")
      endif()
    endif()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

dynamic_symbols(${LIBRARY} --undefined-only "U" imported)
set(offered "")
foreach(host IN LISTS HOST_LIBRARIES)
  dynamic_symbols(${host} --defined-only "A-Za-z" names)
  list(APPEND offered ${names})
endforeach()
file(STRINGS ${ALLOWED} allowed REGEX "^[^#]")

set(unlisted "")
foreach(name IN LISTS imported)
  list(FIND allowed "${name}" at)
  if(NOT at EQUAL -1)
    continue()
  endif()
  list(FIND offered "${name}" fromHost)
  if(SANITIZED AND name MATCHES "^typeinfo (name )?for ")
    continue()
  elseif(NOT fromHost EQUAL -1)
    list(APPEND unlisted "${name}")
  elseif(NOT SANITIZED AND NOT name MATCHES "@" AND
         NOT name MATCHES "^__(asan|ubsan|lsan|sanitizer|gcov|llvm_gcov)")
    list(APPEND unlisted "${name} (not from the runtime)")
  endif()
endforeach()
if(unlisted)
  list(JOIN unlisted "\n  " text)
  message(FATAL_ERROR "imported symbols not on the allow-list:\n  ${text}")
endif()
list(LENGTH imported count)
message(STATUS "${count} imported symbols, the host's all listed")
