/* The compiled tupleflow eBPF object, embedded in the program at build time. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The bytes of the ELF object; *size receives their count. Static storage. */
const void* corvane_tupleflow_object(size_t* size);

#ifdef __cplusplus
}
#endif
