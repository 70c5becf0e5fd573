// What maze-bot prints: the progress line while it runs, and at the end the report of either mode, as a
// table or as one JSON object, followed by one line per kind of failure.
#pragma once

#include "app.h"

// On a terminal only, on standard error; last clears the line before the report.
void progress(const App& app, bool last);
// Both return the exit status.
int reportplay(const App& app);
int reportload(const App& app);
