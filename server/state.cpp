#include "state.h"

// Defined in this order in one file, so they are initialised in this order.
std::random_device random_dev("default");
std::mt19937 mtwister(random_dev());
std::uniform_int_distribution<uint32_t> dist32(1, 4294967295u);
