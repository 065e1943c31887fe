// The sync thread: keeps the websocket connection to the sync server while an
// identified device is attached, answers the server's commands, and rebuilds
// its network context whenever the device goes away.
#pragma once

// Body of the sync thread; its argument is ignored. A context that cannot be
// made (or whose service fails) is made again after a pause that grows with
// each failure; returns nullptr once the agent stops.
void *ventorelle_thread(void *);
