// Starting the service's threads.
//
// Service threads are never joined: each one ends by returning. They are
// created detached so that a thread that has ended (a master reader after
// its connection closed, say) gives its stack back at once; joinable threads
// that nobody joins would keep theirs for the life of the process.
#pragma once

// Runs entry(arg) on a new detached thread. Returns 0, or -1 when the thread
// can't be created.
int Thread_StartDetached(void *(*entry)(void *), void *arg);
