#include "app/worker.h"

#include "app/signals.h"
#include "device/identity.h"
#include "device/usb_watch.h"
#include "net/sync_client.h"
#include "state/app_data.h"

#include <pthread.h>

#include <csignal>

namespace {

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);
    return set;
}

} // namespace

int run_workers() {
    // mutex_handle is initialised statically with default attributes, before
    // any thread exists; initialising it again here would be undefined.
    pthread_attr_t attr;
    pthread_attr_init(&attr);

    // The USB thread never takes the stop signals: only the sync thread
    // does, so they cut its wait short. Until the sync thread runs, the main
    // thread keeps their start-up dispositions.
    const sigset_t stop = stop_signals();
    sigset_t startup;
    pthread_sigmask(SIG_BLOCK, &stop, &startup);
    pthread_t usb;
    const bool usb_started = pthread_create(&usb, &attr, usb_thread, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &startup, nullptr);

    proc_read_serial_number();
    const bool valid = AppData_get_valid_serial_number(&AppData);
    pthread_mutex_lock(&mutex_handle);
    shared_usb_conn_state = valid;
    pthread_mutex_unlock(&mutex_handle);

    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    pthread_t sync;
    if (pthread_create(&sync, &attr, ventorelle_thread, nullptr) == 0) {
        pthread_join(sync, nullptr);
    }
    pthread_attr_destroy(&attr);

    // The sync thread may have ended without a stop (no network context);
    // the process then stays up until it is asked to stop.
    sigset_t waiting = startup;
    sigdelset(&waiting, SIGINT);
    sigdelset(&waiting, SIGUSR1);
    while (!interrupted) {
        sigsuspend(&waiting);
    }
    if (usb_started) {
        pthread_detach(usb);
    }
    // The USB thread still runs and may lock the mutex: it is left to the
    // end of the process, not destroyed.
    return 0;
}
