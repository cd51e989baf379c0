# Guest tests: programs that need real kprobes run as root inside a qemu guest
# booted by scripts/vm/run.sh with a Debian cloud kernel.
#
# corvane_add_vm_test(NAME <test> TARGET <executable> [ARGS <arg>...]
#                     [FILES <src>:<dst>...] [TIMEOUT <seconds>])
#   Registers a CTest test labelled `vm` that boots the guest and runs the target
#   there; the test's status is the guest program's. TIMEOUT bounds the guest run
#   (default 600 s): set it for TCG on a loaded machine, since the runner falls back
#   to software emulation wherever KVM does not prove to work. The guest kernel is fetched, once,
#   by the `vm_kernel` fixture test when the tests run, never at configure time.
#   All vm tests share one resource lock: two guests on a two-core machine would
#   starve each other into their time-outs.

set(CORVANE_VM_RUNNER ${CMAKE_CURRENT_LIST_DIR}/../scripts/vm/run.sh)
set(CORVANE_VM_KERNEL ${CMAKE_CURRENT_LIST_DIR}/../scripts/vm/kernel.sh)

# The `vm_kernel` test fetches the guest kernel into the cache; guest tests require it.
function(corvane_vm_kernel_fixture)
  get_property(have_kernel_fixture GLOBAL PROPERTY CORVANE_VM_KERNEL_FIXTURE)
  if(NOT have_kernel_fixture)
    set_property(GLOBAL PROPERTY CORVANE_VM_KERNEL_FIXTURE ON)
    add_test(NAME vm_kernel COMMAND ${CORVANE_VM_KERNEL})
    set_tests_properties(vm_kernel PROPERTIES LABELS vm TIMEOUT 600 FIXTURES_SETUP corvane_vm_kernel
                                              RESOURCE_LOCK corvane_vm)
  endif()
endfunction()

function(corvane_add_vm_test)
  cmake_parse_arguments(V "" "NAME;TARGET;TIMEOUT" "ARGS;FILES" ${ARGN})
  if(NOT V_NAME OR NOT V_TARGET)
    message(FATAL_ERROR "corvane_add_vm_test needs NAME and TARGET")
  endif()
  if(NOT V_TIMEOUT)
    set(V_TIMEOUT 600)
  endif()

  corvane_vm_kernel_fixture()

  set(file_args)
  foreach(f IN LISTS V_FILES)
    list(APPEND file_args --file ${f})
  endforeach()
  add_test(NAME ${V_NAME}
           COMMAND ${CORVANE_VM_RUNNER} --timeout ${V_TIMEOUT} ${file_args} -- $<TARGET_FILE:${V_TARGET}>
                   ${V_ARGS})
  # CTest's own limit leaves the runner time for a failed KVM start (probe and run, 20 s
  # each) before the full run under TCG, and to report the guest's time-out itself.
  math(EXPR ctest_timeout "${V_TIMEOUT} + 120")
  set_tests_properties(${V_NAME} PROPERTIES LABELS vm TIMEOUT ${ctest_timeout} RESOURCE_LOCK corvane_vm
                                            FIXTURES_REQUIRED corvane_vm_kernel)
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
  corvane_vm_kernel_fixture()
  add_test(NAME ${V_NAME} COMMAND ${V_COMMAND})
  set_tests_properties(${V_NAME} PROPERTIES LABELS vm TIMEOUT ${V_TIMEOUT} RESOURCE_LOCK corvane_vm
                                            FIXTURES_REQUIRED corvane_vm_kernel)
endfunction()
