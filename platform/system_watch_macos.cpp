// macOS: the system's power notifications (a wake from sleep) and its
// routing socket (an address, an interface or a route that came or went),
// each delivered on a serial dispatch queue of the watch's own. The
// callbacks only note a sign in the watch, which wakes the sync loop; the
// link itself is judged there, on the sync thread.
#include "platform/system_signs.h"

#include <dispatch/dispatch.h>
#include <fcntl.h>
#include <mach/mach.h>
#include <net/if.h>
#include <net/route.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#if __has_include(<IOKit/pwr_mgt/IOPMLib.h>)
#include <IOKit/IOMessage.h>
#include <IOKit/pwr_mgt/IOPMLib.h>
#else
// The few IOKit declarations used here, as the SDK's IOKit/IOKitLib.h,
// IOKit/pwr_mgt/IOPMLib.h and IOKit/IOMessage.h give them, for a toolchain
// that carries no framework headers (the macOS compile check on Linux). A
// Mac's SDK has the real ones, which are used there.
extern "C" {
typedef mach_port_t io_object_t;
typedef io_object_t io_connect_t;
typedef io_object_t io_service_t;
typedef kern_return_t IOReturn;
typedef struct IONotificationPort *IONotificationPortRef;
typedef void (*IOServiceInterestCallback)(void *refcon, io_service_t service, uint32_t messageType,
                                          void *messageArgument);
io_connect_t IORegisterForSystemPower(void *refcon, IONotificationPortRef *thePortRef,
                                      IOServiceInterestCallback callback, io_object_t *notifier);
IOReturn IODeregisterForSystemPower(io_object_t *notifier);
IOReturn IOAllowPowerChange(io_connect_t kernelPort, intptr_t notificationID);
void IONotificationPortSetDispatchQueue(IONotificationPortRef notify, dispatch_queue_t queue);
void IONotificationPortDestroy(IONotificationPortRef notify);
kern_return_t IOServiceClose(io_connect_t connect);
}
// iokit_common_msg(0x270), (0x280), (0x300).
#define kIOMessageCanSystemSleep 0xe0000270U
#define kIOMessageSystemWillSleep 0xe0000280U
#define kIOMessageSystemHasPoweredOn 0xe0000300U
#endif

namespace ventorelle {

struct SystemWatch::Native {
    explicit Native(SystemWatch &w);
    ~Native();
    Native(const Native &) = delete;
    Native &operator=(const Native &) = delete;

    // Sleep is neither delayed nor refused (the agent has nothing to save):
    // each question is answered at once, and the link is proved at wake.
    static void power_message(void *refcon, io_service_t, uint32_t type, void *argument) {
        auto *self = static_cast<Native *>(refcon);
        switch (type) {
        case kIOMessageCanSystemSleep:
        case kIOMessageSystemWillSleep:
            IOAllowPowerChange(self->root, reinterpret_cast<intptr_t>(argument));
            break;
        case kIOMessageSystemHasPoweredOn:
            self->watch.note({.woke = true});
            break;
        default:
            break;
        }
    }

    // Host routes that the system clones for each neighbour come and go
    // all the time; they say nothing of the path to the server.
    static bool tells_of_a_change(const rt_msghdr &m) {
        switch (m.rtm_type) {
        case RTM_NEWADDR:
        case RTM_DELADDR:
        case RTM_IFINFO:
            return true;
        case RTM_ADD:
        case RTM_DELETE:
        case RTM_CHANGE:
            return (m.rtm_flags & (RTF_WASCLONED | RTF_LLINFO)) == 0;
        default:
            return false;
        }
    }

    // What the routing socket's dispatch source touches. Its cancel handler
    // closes the socket and deletes it, so nothing the source runs late can
    // reach a watch that is gone: the event handler only runs before the
    // cancel, and the watch's end waits for one under way (the queue is
    // serial).
    struct RouteSource {
        SystemWatch &watch;
        int fd;
    };

    static void routes_readable(void *context) {
        auto *self = static_cast<RouteSource *>(context);
        std::array<unsigned char, 2048> buffer{};
        bool changed = false;
        for (;;) {
            const ssize_t n = ::read(self->fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < static_cast<ssize_t>(sizeof(rt_msghdr))) {
                break; // drained (EAGAIN), or a message too short to judge
            }
            rt_msghdr header{};
            std::memcpy(&header, buffer.data(), sizeof header);
            changed = changed || tells_of_a_change(header);
        }
        if (changed) {
            self->watch.note({.network_changed = true});
        }
    }

    static void routes_cancelled(void *context) {
        auto *source = static_cast<RouteSource *>(context);
        ::close(source->fd);
        delete source;
    }

    void watch_power();
    void watch_routes();

    SystemWatch &watch;
    dispatch_queue_t queue = nullptr;
    IONotificationPortRef port = nullptr;
    io_object_t notifier = 0;
    io_connect_t root = 0;
    dispatch_source_t routes = nullptr;
};

SystemWatch::Native::Native(SystemWatch &w) : watch(w) {
    queue = dispatch_queue_create("com.morvandel.Ventorelle.system-watch", DISPATCH_QUEUE_SERIAL);
    if (queue == nullptr) {
        return;
    }
    watch_power();
    watch_routes();
}

void SystemWatch::Native::watch_power() {
    root = IORegisterForSystemPower(this, &port, power_message, &notifier);
    if (root == 0 || port == nullptr) {
        root = 0; // without it only the late tick tells of a wake
        return;
    }
    IONotificationPortSetDispatchQueue(port, queue);
}

void SystemWatch::Native::watch_routes() {
    const int fd = ::socket(PF_ROUTE, SOCK_RAW, AF_UNSPEC);
    if (fd < 0) {
        return;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    routes =
        dispatch_source_create(DISPATCH_SOURCE_TYPE_READ, static_cast<uintptr_t>(fd), 0, queue);
    if (routes == nullptr) {
        ::close(fd);
        return;
    }
    // Owned by the source from here on: its cancel handler deletes it.
    dispatch_set_context(routes, new RouteSource{watch, fd});
    dispatch_source_set_event_handler_f(routes, routes_readable);
    dispatch_source_set_cancel_handler_f(routes, routes_cancelled);
    dispatch_resume(routes);
}

SystemWatch::Native::~Native() {
    if (root != 0) {
        IODeregisterForSystemPower(&notifier);
        IOServiceClose(root);
        IONotificationPortDestroy(port);
    }
    if (routes != nullptr) {
        // No event handler starts after this; the cancel handler closes the
        // socket whenever it runs, with nothing of this watch.
        dispatch_source_cancel(routes);
        dispatch_release(routes);
    }
    if (queue != nullptr) {
        // A power message or a route read under way ends before the watch
        // goes: the queue is serial.
        dispatch_sync_f(queue, nullptr, [](void *) {});
        dispatch_release(queue);
    }
}

SystemWatch::SystemWatch() : native_(std::make_unique<Native>(*this)) {}
SystemWatch::~SystemWatch() = default;

} // namespace ventorelle
