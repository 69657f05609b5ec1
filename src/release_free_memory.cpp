// release_free_memory: hands the memory that the C library's allocator
// holds free back to the system. R frees its vectors with free(); the
// allocator keeps much of that memory (vectors of a few megabytes, in its
// heap) for later requests, so that after the temporaries of one step of a
// national-scale fit the process stays that much larger, and the cubes the
// next step allocates (each in memory of its own) add to it. Called after a
// garbage collection. With glibc it is malloc_trim(0); elsewhere it does
// nothing.
#include <Rinternals.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

extern "C" SEXP _tramvel_release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
  return R_NilValue;
}
