// Baseline build of the kernels: the project's x86-64-v3 flags.
#define NRV_KERNEL_TABLE baseline_table
#define NRV_KERNEL_NAME "x86-64-v3"
#include "zubrik/tensor/ops/kernels/kernels.inc"
