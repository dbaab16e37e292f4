# The enhancement network against its PyTorch reference. Fixtures write, into
# the build directory, a model file with seeded random weights for each
# embedded configuration and the reference's outputs over a random spectrum
# sequence; the C++ test replays them.
set(network_data ${CMAKE_CURRENT_BINARY_DIR}/network)
set(network_reference_script ${CMAKE_CURRENT_SOURCE_DIR}/reference/network_reference.py)
file(MAKE_DIRECTORY ${network_data})

foreach(entry "WendrelL:wendrel_l:" "TobrinL:tobrin_l:" "TobrinS:tobrin_s:--conv-bias")
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 model)
  list(GET parts 1 preset)
  list(LENGTH parts n)
  set(extra "")
  if(n GREATER 2)
    list(GET parts 2 extra)
  endif()
  add_test(NAME network_model_${model}
    COMMAND nrv-model-writer --preset ${preset} --weights random --seed 20240 ${extra}
            --output ${network_data}/${model}.nrv --manifest ${network_data}/${model}.json)
  set_tests_properties(network_model_${model} PROPERTIES FIXTURES_SETUP network_model_${model})
  add_test(NAME network_reference_${model}
    COMMAND ${NRV_PYTHON} ${network_reference_script} --model ${network_data}/${model}.nrv
            --manifest ${network_data}/${model}.json --out ${network_data}/${model}.ref --hops 60 --seed 7)
  set_tests_properties(network_reference_${model} PROPERTIES
    FIXTURES_REQUIRED network_model_${model} FIXTURES_SETUP network_reference)
endforeach()

nrv_add_test(zubrik_network_test
  SOURCES network_test.cpp
  DEPS zubrik nrvmodel nrv_model_writer
  FIXTURES network_reference)
