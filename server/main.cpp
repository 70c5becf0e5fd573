// maze-server: takes no arguments, reads no configuration; see startserver().
#include "startup.h"

int main() { return startserver(); }
