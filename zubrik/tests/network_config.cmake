# Network builder checks that need no model records.

nrv_add_test(zubrik_network_config_test
  SOURCES network_config_test.cpp
  DEPS zubrik nrv_model_writer)
