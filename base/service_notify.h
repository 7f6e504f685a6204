// Telling the service manager the process's state (NOTIFY_SOCKET).
#pragma once

#include <string_view>

namespace node::base {

// Tells the service manager what the process is doing, over the notification
// socket that the environment variable NOTIFY_SOCKET names; systemd sets it for
// units of Type=notify, and reads states such as "READY=1" and "STOPPING=1".
//
// NotifyServiceManager sends `state` as one datagram to that socket: an absolute
// path, or an abstract socket name when the variable begins with '@'. It does
// nothing when the variable is unset or empty, and gives up silently when the name
// is no valid address, nothing listens there or the socket can't take the datagram
// at once: the caller carries on exactly as without a service manager. It never
// blocks, writes nothing, leaves errno as it was, and returns whether the datagram
// was sent. The variable is read at each call.
bool NotifyServiceManager(std::string_view state);

}  // namespace node::base
