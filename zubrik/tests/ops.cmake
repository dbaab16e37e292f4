# Tensor operations and the matrix product.

nrv_add_test(zubrik_ops_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ops_test.cpp
  DEPS zubrik nrv_alloc_counter)
