/*
 * Builds two UDP sockets on the loopback address, a sender connected to a receiver, so that raise
 * makes the receiver readable and clear drains it again. When a setup step fails, the error is
 * kept in failure_, both sockets are closed, and raise and clear then do nothing. Winsock is
 * cleaned up only if its start succeeded.
 */
#include "platform/windows/LoopbackSignal.h"

namespace qm::platform {

LoopbackSignal::LoopbackSignal() {
  WSADATA data{};
  if (const int error = ::WSAStartup(MAKEWORD(2, 2), &data); error != 0) {
    failure_ = static_cast<DWORD>(error);
    return;
  }
  started_ = true;
  // A datagram from the sender to the receiver, both on the loopback address, makes the receiver
  // readable.
  receiver_ = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sender_ = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  u_long nonBlocking = 1;
  // The port left at 0 lets bind pick a free one, and getsockname writes it back so that connect
  // aims the sender at that port.
  if (receiver_ == INVALID_SOCKET || sender_ == INVALID_SOCKET ||
      ::bind(receiver_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(receiver_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::connect(sender_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::ioctlsocket(receiver_, FIONBIO, &nonBlocking) != 0) {
    failure_ = static_cast<DWORD>(::WSAGetLastError());
    if (receiver_ != INVALID_SOCKET) ::closesocket(receiver_);
    if (sender_ != INVALID_SOCKET) ::closesocket(sender_);
    receiver_ = sender_ = INVALID_SOCKET;
  }
}

LoopbackSignal::~LoopbackSignal() {
  if (receiver_ != INVALID_SOCKET) ::closesocket(receiver_);
  if (sender_ != INVALID_SOCKET) ::closesocket(sender_);
  if (started_) ::WSACleanup();
}

void LoopbackSignal::raise() {
  if (sender_ == INVALID_SOCKET) return;
  const char byte = 1;
  ::send(sender_, &byte, 1, 0);
}

void LoopbackSignal::clear() {
  if (receiver_ == INVALID_SOCKET) return;
  char bytes[16];
  // The receiver is non-blocking, so recv fails instead of waiting once no datagram is left, which
  // ends the loop.
  while (::recv(receiver_, bytes, sizeof bytes, 0) > 0) {
  }
}

}  // namespace qm::platform
