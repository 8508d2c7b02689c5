// The interrupts on POSIX: SIGINT, SIGTERM and SIGHUP are taken by one
// thread, which removes the temporary files, sees that what was printed
// reaches standard output with a last line that says so, and ends the
// program as the signal would have.  A signal the program was started with
// ignored stays ignored.
#include "frontend/platform/platform.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "frontend/local/outputfile.h"
#include "frontend/reporting/meter.h"

namespace {

/// The signals that end the program; they are taken by one thread.
/// Process-wide: a signal's mask is the process's, blocked on every thread.
sigset_t s_interrupts;

/// How long the last lines may take to reach standard output before the
/// program ends without them (a reader that has stopped reading).
const unsigned kFlushLimitSeconds = 5;

const char* SignalName(int nSignal) {
    switch (nSignal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

void* WatchInterrupts(void*) {
    int nSignal = 0;
    while (sigwait(&s_interrupts, &nSignal) != 0) {
    }
    CTemporaryFiles::Lock();  // kept until the end
    CTemporaryFiles::RemoveAll(1);
    // This is a thread like any other, not a signal handler: it may take
    // the stream's lock, which another thread gives back at the end of its
    // print.  A write that blocks for good (a reader that stopped reading)
    // is ended by the alarm.
    alarm(kFlushLimitSeconds);
    // -q: a failure, on standard error; -b: not on the meter's line.
    MeterBreakLine();
    fprintf(QuietRun() ? stderr : stdout, "Interrupted: the command was ended by %s\n", SignalName(nSignal));
    fflush(stdout);
    // End as the signal itself would have ended the program.
    signal(nSignal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, nSignal);
    pthread_sigmask(SIG_UNBLOCK, &one, NULL);
    raise(nSignal);
    _exit(128 + nSignal);
}

}  // namespace

void SetUpInterrupts() {
    // The interrupts are blocked here, before any thread exists, so every
    // thread started later (the Internet layer's among them) blocks them
    // too, and only the watching thread takes them.  One that the program
    // was started with ignored stays ignored: sigwait would take it too (a
    // blocked signal is held, whatever its action), so it is left out of
    // the set.  nohup ignores SIGHUP; a shell that is not interactive starts
    // a background job with SIGINT ignored.
    sigemptyset(&s_interrupts);
    static const int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};
    for (int nSignal : kInterrupts) {
        struct sigaction action;
        if (sigaction(nSignal, NULL, &action) == 0 && action.sa_handler == SIG_IGN) continue;
        sigaddset(&s_interrupts, nSignal);
    }
    pthread_sigmask(SIG_BLOCK, &s_interrupts, NULL);
    pthread_attr_t attr;
    pthread_t thread;
    int bStarted = 0;
    if (pthread_attr_init(&attr) == 0) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        bStarted = pthread_create(&thread, &attr, WatchInterrupts, NULL) == 0;
        pthread_attr_destroy(&attr);
    }
    if (!bStarted) pthread_sigmask(SIG_UNBLOCK, &s_interrupts, NULL);
}
