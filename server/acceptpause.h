// What both listeners (the game port's and the metrics port's) do when accepting fails for want of
// descriptors or memory: rest for ACCEPT_PAUSE_S. A listener left on would spin the loop on its readable
// socket; connected players keep playing meanwhile, and by then descriptors may have been freed.
#pragma once

#include <event2/listener.h>

// Errors of accept(2) that say the process or the system is out of descriptors or memory.
bool lackofresources(int err);

// Switches the listener off, and on again ACCEPT_PAUSE_S later.
void pauseaccepting(evconnlistener* listener);

// Forgets a pause of the listener, which is about to be freed: its end must not switch a freed one on.
void forgetpause(evconnlistener* listener);
