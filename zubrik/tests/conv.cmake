# Convolution layers, normalisation, linear layer, activations and the
# convolution blocks.

nrv_add_test(zubrik_conv_test
  SOURCES conv_test.cpp
  DEPS zubrik)

# PyTorch writes the reference vectors into the build tree at test time.
add_test(NAME zubrik_conv_reference_vectors
  COMMAND ${NRV_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/reference/conv_reference.py
          ${CMAKE_CURRENT_BINARY_DIR}/conv_vectors)
set_tests_properties(zubrik_conv_reference_vectors PROPERTIES FIXTURES_SETUP conv_vectors)

nrv_add_test(zubrik_conv_reference_test
  SOURCES conv_reference_test.cpp
  DEPS zubrik
  FIXTURES conv_vectors)
