# Guest tests: programs that need real kprobes run as root inside a qemu guest
# booted by scripts/vm/run.sh with a Debian cloud kernel.
#
# corvane_add_vm_test(NAME <test> {TARGET <executable> | SCRIPT <file>} [ARGS <arg>...]
#                     [FILES <src>:<dst>...] [MODULES <name>...] [TIMEOUT <seconds>]
#                     [KERNEL <flavor>])
#   Registers a CTest test labelled `vm` that boots the guest and runs the target (or
#   the guest shell script) there; the test's status is the guest program's. TIMEOUT
#   bounds the guest run (default 600 s): set it for TCG on a loaded machine, since the
#   runner falls back to software emulation wherever KVM does not prove to work.
#   KERNEL names the guest kernel flavor of scripts/vm/kernel.sh (default bookworm,
#   6.1; backports is 6.12; trixie-backports is 7.x, with every tracepoint the probes
#   use). MODULES: drivers the guest kernel builds as modules, loaded before the
#   program runs. Each flavor's kernel is fetched, once, by its fixture test
#   (`vm_kernel`, `vm_kernel_<flavor>`) when the tests run, never at configure time.
#   All vm tests share one resource lock: two guests on a two-core machine would
#   starve each other into their time-outs.

set(CORVANE_VM_RUNNER ${CMAKE_CURRENT_LIST_DIR}/../scripts/vm/run.sh)
set(CORVANE_VM_KERNEL ${CMAKE_CURRENT_LIST_DIR}/../scripts/vm/kernel.sh)

# corvane_vm_kernel_fixture(<flavor> <out-var>)
#   The test fetching the flavor's guest kernel into the cache, once; sets <out-var> to
#   the fixture the guest tests of that flavor require.
function(corvane_vm_kernel_fixture flavor out)
  if(flavor STREQUAL "bookworm")
    set(test vm_kernel)
  else()
    set(test vm_kernel_${flavor})
  endif()
  set(fixture corvane_${test})
  get_property(have_fixture GLOBAL PROPERTY CORVANE_VM_FIXTURE_${flavor})
  if(NOT have_fixture)
    set_property(GLOBAL PROPERTY CORVANE_VM_FIXTURE_${flavor} ON)
    add_test(NAME ${test} COMMAND ${CORVANE_VM_KERNEL} --flavor ${flavor})
    set_tests_properties(${test} PROPERTIES LABELS vm TIMEOUT 600 FIXTURES_SETUP ${fixture}
                                            RESOURCE_LOCK corvane_vm)
  endif()
  set(${out} ${fixture} PARENT_SCOPE)
endfunction()

function(corvane_add_vm_test)
  cmake_parse_arguments(V "" "NAME;TARGET;SCRIPT;TIMEOUT;KERNEL" "ARGS;FILES;MODULES" ${ARGN})
  if(NOT V_NAME OR (NOT V_TARGET AND NOT V_SCRIPT) OR (V_TARGET AND V_SCRIPT))
    message(FATAL_ERROR "corvane_add_vm_test needs NAME and one of TARGET or SCRIPT")
  endif()
  if(NOT V_TIMEOUT)
    set(V_TIMEOUT 600)
  endif()
  if(NOT V_KERNEL)
    set(V_KERNEL bookworm)
  endif()
  if(V_TARGET)
    set(program $<TARGET_FILE:${V_TARGET}>)
  else()
    set(program ${V_SCRIPT})
  endif()

  corvane_vm_kernel_fixture(${V_KERNEL} fixture)

  set(file_args)
  foreach(f IN LISTS V_FILES)
    list(APPEND file_args --file ${f})
  endforeach()
  foreach(m IN LISTS V_MODULES)
    list(APPEND file_args --module ${m})
  endforeach()
  add_test(NAME ${V_NAME}
           COMMAND ${CORVANE_VM_RUNNER} --kernel-flavor ${V_KERNEL} --timeout ${V_TIMEOUT} ${file_args}
                   -- ${program} ${V_ARGS})
  # CTest's own limit leaves the runner time for a failed KVM start (probe and run, 20 s
  # each) before the full run under TCG, and to report the guest's time-out itself.
  math(EXPR ctest_timeout "${V_TIMEOUT} + 120")
  set_tests_properties(${V_NAME} PROPERTIES LABELS vm TIMEOUT ${ctest_timeout} RESOURCE_LOCK corvane_vm
                                            FIXTURES_REQUIRED ${fixture})
endfunction()

# corvane_add_vm_executable(<name> SOURCES ... LIBS ...)
#   A GoogleTest program meant for the guest only: built like the host tests but not
#   registered with CTest itself (pair it with corvane_add_vm_test).
function(corvane_add_vm_executable name)
  corvane_gtest_executable(${name} ${ARGN})
endfunction()

# corvane_add_vm_script_test(NAME <test> COMMAND <command> [<arg>...] TIMEOUT <seconds>)
#   A shell-driven test of the guest layer itself: labelled `vm`, holding the guest
#   lock and requiring the cached kernel like the guest tests.
function(corvane_add_vm_script_test)
  cmake_parse_arguments(V "" "NAME;TIMEOUT" "COMMAND" ${ARGN})
  if(NOT V_NAME OR NOT V_COMMAND OR NOT V_TIMEOUT)
    message(FATAL_ERROR "corvane_add_vm_script_test needs NAME, COMMAND and TIMEOUT")
  endif()
  corvane_vm_kernel_fixture(bookworm fixture)
  add_test(NAME ${V_NAME} COMMAND ${V_COMMAND})
  set_tests_properties(${V_NAME} PROPERTIES LABELS vm TIMEOUT ${V_TIMEOUT} RESOURCE_LOCK corvane_vm
                                            FIXTURES_REQUIRED ${fixture})
endfunction()
