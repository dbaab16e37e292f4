// AVX-512 build of the kernels; zubrik/CMakeLists.txt compiles this file for x86-64-v4.
#if !defined(__AVX512F__)
#error "kernels_v4.cpp must be compiled with -march=x86-64-v4"
#endif
#define NRV_KERNEL_TABLE wide_table
#define NRV_KERNEL_NAME "x86-64-v4"
#include "zubrik/tensor/ops/kernels/kernels.inc"
