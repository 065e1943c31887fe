#include "net/link/device_check.h"

#include "device/identity.h"
#include "device/usb_watch.h"
#include "state/app_data.h"

#include <libwebsockets.h>
#include <pthread.h>

namespace ventorelle {

void check_device(bool name_known_device) {
    pthread_mutex_lock(&mutex_handle);
    if (!shared_usb_conn_state) {
        AppData_set_valid_serial_number(&AppData, 0);
    } else {
        const bool known = AppData_get_valid_serial_number(&AppData);
        if (!known) {
            proc_read_serial_number();
        }
        if ((name_known_device || !known) && AppData_get_valid_serial_number(&AppData)) {
            lwsl_user("Connected zr5 with Serial number: %u \n",
                      AppData_get_serial_number(&AppData));
        }
    }
    pthread_mutex_unlock(&mutex_handle);
}

} // namespace ventorelle
