// What this binary is: the release it was built as and the commit of its sources ("-dirty" after it when the
// checkout had changes, "unknown" outside one). Written at build time (scripts/version.cmake).
#pragma once

extern const char* const MAZE_VERSION;
extern const char* const MAZE_COMMIT;
