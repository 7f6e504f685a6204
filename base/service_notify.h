// Telling the service manager the process's state (NOTIFY_SOCKET), and the status
// text it shows for the process (the "Status:" line of `systemctl status`).
#pragma once

#include <cstddef>
#include <string>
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

// The status text is the node's state ("running", "stopping (signal: terminated)")
// followed by the notes that components set, each after "; ", in the order their
// keys were first set:
//
//   running; listening on 127.0.0.1:40411
//
// It is one line of at most kMaxServiceStatus bytes: a line feed in a state or note
// (a joined error) becomes "; ", any other control character a space, and a longer
// text is cut at a character boundary and ends with "...".
inline constexpr std::size_t kMaxServiceStatus = 1024;

// Sets the note `key` to `text`; an empty `text` removes it. A component sets one for
// what an operator looks for in the service manager's status, such as the port the
// system chose for its listener, typically from Run, and removes it from Close, so
// that a start that was rolled back shows none. Once the node has reported its
// state, the new status text is sent at once. Safe from any thread; without a
// service manager the note is only kept.
void SetServiceStatusNote(std::string_view key, std::string_view text);

// Sends `assignments` (such as "READY=1" or "STOPPING=1"; empty for the status alone)
// and "STATUS=" with the status text for `state`, as one datagram, and keeps `state`
// for the notes set later. Returns whether it was sent; as NotifyServiceManager.
bool ReportServiceState(std::string_view assignments, std::string_view state);

// The status text for `state` and the notes set so far, as ReportServiceState sends it.
std::string ServiceStatusText(std::string_view state);

}  // namespace node::base
