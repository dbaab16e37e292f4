#include <gtest/gtest.h>

#include "zubrik/arena/arena.hpp"
