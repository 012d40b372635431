#pragma once

#include <windows.h>
#include <winsock2.h>

namespace qm::platform {

// A loopback socket that becomes readable when the signal is raised, and stays so until cleared:
// curl's waits can watch sockets only (on Linux an eventfd does this). A signal that could not be
// made has no descriptor (-1); raising it does nothing.
class LoopbackSignal {
 public:
  LoopbackSignal();
  ~LoopbackSignal();
  LoopbackSignal(const LoopbackSignal&) = delete;
  LoopbackSignal& operator=(const LoopbackSignal&) = delete;

  // The socket to wait on, as curl's abort descriptor; -1 when there is none.
  int descriptor() const { return receiver_ == INVALID_SOCKET ? -1 : static_cast<int>(receiver_); }
  // Why there is no descriptor (a Winsock error code); 0 when there is one.
  DWORD failure() const { return failure_; }
  void raise();
  // Takes every pending datagram, so that the socket is no longer readable.
  void clear();

 private:
  bool started_ = false;  // Winsock, for this object
  DWORD failure_ = 0;
  SOCKET receiver_ = INVALID_SOCKET;
  SOCKET sender_ = INVALID_SOCKET;
};

}  // namespace qm::platform
