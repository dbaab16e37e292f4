# Grouped linear and recurrent layers, checked against PyTorch vectors that a
# fixture step writes into the build directory at test time.
add_test(NAME zubrik_recurrent_reference_vectors
  COMMAND ${NRV_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/reference/recurrent_reference.py
          ${CMAKE_CURRENT_BINARY_DIR}/recurrent_vectors)
set_tests_properties(zubrik_recurrent_reference_vectors PROPERTIES FIXTURES_SETUP recurrent_vectors)

nrv_add_test(zubrik_grouped_linear_test
  SOURCES grouped_linear_test.cpp
  DEPS zubrik
  FIXTURES recurrent_vectors)
nrv_add_test(zubrik_gru_test
  SOURCES gru_test.cpp
  DEPS zubrik
  FIXTURES recurrent_vectors)
