/*
 * Exposes the skeleton's embedded BPF ELF image and its byte size.
 */
#include "tupleflow_object.h"

#include "tupleflow.skel.h"

const void* corvane_tupleflow_object(size_t* size) {
  return tupleflow_bpf__elf_bytes(size);
}
