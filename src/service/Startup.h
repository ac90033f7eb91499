// The start-up steps of the service process, in the order main runs them.
#pragma once

// Chooses the log destination: with a mode argument the log file under the
// service root, opened with that mode and retried every 3 seconds until it
// opens; without one, standard output.
void Startup_OpenLog(int argc, char **argv);

// Runs "pidof dnsmasq" and returns the first process id it prints, 0 when
// it prints nothing (or no number).
long Startup_ProbeDnsmasq();

// Waits, probing every 3 seconds, until the router's DHCP/DNS service runs.
void Startup_WaitForDnsmasq();

// Creates the USB supervisor thread. Returns 0, or -1 when it can't be created.
int StartUsbLoop();

// Creates the viewer listener thread. Returns 0, or -1 when it can't be created.
int Startup_StartViewerListener();

// Makes SIGTERM and SIGINT (procd stopping the service, a shell's Ctrl-C)
// end the service in order: a running capture program stops at once and
// reports itself cancelled to the master (waited for at most 2 seconds),
// then the process dies of the signal as it would have without this. Call it
// before any other thread is started: it blocks the two signals in the
// calling thread, whose mask every later thread inherits, and one thread of
// its own takes them with sigwait (programs started with fork get them
// unblocked). Returns 0, or -1 when the handling can't be set up (the
// signals then kill the process at once, as before).
int Startup_HandleStopSignals();
