#include "app/worker.h"

#include "app/service_status.h"
#include "device/identity.h"
#include "device/usb_watch.h"
#include "net/context/client_context.h"
#include "net/link/sync_client.h"
#include "state/app_data.h"
#include "state/stop.h"

#include <pthread.h>

#include <chrono>
#include <csignal>

namespace ventorelle {
namespace {

// libusb's set-up (and its view of the devices already attached) is done
// well within this; a USB thread that takes longer is not waited for.
constexpr std::chrono::seconds kUsbSetupWait{5};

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
    // Made before any other thread, so that every wait can poll it.
    ventorelle::stop_notice_fd();
    // The network library ignores SIGPIPE as well; ignored here from the
    // start, it is so for every device tool too, which inherits it: a
    // firmware install whose agent has ended must not die of writing its
    // progress to a pipe nobody reads any more.
    std::signal(SIGPIPE, SIG_IGN);

    // Only the main thread ever takes the stop signals: the worker threads
    // start with them blocked and keep them so. Until the sync thread has
    // installed its handlers, they keep their start-up dispositions here.
    const sigset_t stop = stop_signals();
    sigset_t startup;
    pthread_sigmask(SIG_BLOCK, &stop, &startup);
    pthread_t usb;
    const bool usb_started = pthread_create(&usb, &attr, usb_thread, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &startup, nullptr);
    if (usb_started) {
        ventorelle::wait_usb_watch_ready(kUsbSetupWait);
    }

    // The first identity read stands for a device it can read; one that
    // libusb sees attached but that does not answer yet stays present, so
    // the supervision tick keeps trying it.
    proc_read_serial_number();
    if (AppData_get_valid_serial_number(&AppData)) {
        pthread_mutex_lock(&mutex_handle);
        shared_usb_conn_state = true;
        pthread_mutex_unlock(&mutex_handle);
    }

    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    pthread_t sync;
    const bool sync_started = pthread_create(&sync, &attr, ventorelle_thread, nullptr) == 0;
    pthread_attr_destroy(&attr);
    if (sync_started) {
        ventorelle::notify_ready();
    }

    // The handlers only store the flag; this thread then wakes every wait
    // of the sync thread (its network service, a download, a device tool
    // run, a pause), so that it stops within a moment in any state.
    sigset_t waiting = startup;
    sigdelset(&waiting, SIGINT);
    sigdelset(&waiting, SIGUSR1);
    while (!interrupted) {
        sigsuspend(&waiting);
    }
    ventorelle::notify_stopping();
    ventorelle::announce_stop();
    ventorelle::wake_client_contexts();
    if (sync_started) {
        pthread_join(sync, nullptr);
    }
    if (usb_started) {
        pthread_detach(usb);
    }
    // The USB thread still runs and may lock the mutex: it is left to the
    // end of the process, not destroyed.
    return 0;
}

} // namespace ventorelle
