#pragma once

// Marks the functions and data that leave the shared library; everything
// else is built hidden.

#include "plugins-norvane-bind/plugins_norvane_bind.h"

#define NRV_BIND_EXPORT extern "C" __attribute__((visibility("default")))
