# The dispatched vector kernels, run at every instruction-set level the CPU has.

nrv_add_test(zubrik_kernels_test
  SOURCES kernels_test.cpp
  DEPS zubrik)
