# Tensor operations and the matrix product.

nrv_add_test(zubrik_ops_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ops_test.cpp
  DEPS zubrik)
# The test counts allocations by wrapping the allocator entry points of its own
# objects and of the library's.
target_link_options(zubrik_ops_test PRIVATE
  "LINKER:--wrap=malloc,--wrap=calloc,--wrap=realloc,--wrap=aligned_alloc,--wrap=posix_memalign"
  "LINKER:--wrap=_Znwm,--wrap=_Znam")
