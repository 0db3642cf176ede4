// Any integer speed through the kernel's termios2 request. This file must not
// see <termios.h>: the kernel header defines the same names differently.
#include <asm/ioctls.h>
#include <asm/termbits.h>

#include "platform/serial_port.h"

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace tp::platform {

bool SetTerminalSpeed(int fd, int baud) {
  struct termios2 tio;
  if (ioctl(fd, TCGETS2, &tio) != 0) return false;
  tio.c_cflag &= ~CBAUD;
  tio.c_cflag |= BOTHER;
  tio.c_cflag &= ~(CBAUD << IBSHIFT);
  tio.c_cflag |= BOTHER << IBSHIFT;
  tio.c_ispeed = static_cast<speed_t>(baud);
  tio.c_ospeed = static_cast<speed_t>(baud);
  return ioctl(fd, TCSETS2, &tio) == 0;
}

int TerminalSpeed(int fd) {
  struct termios2 tio;
  if (ioctl(fd, TCGETS2, &tio) != 0) return -1;
  return static_cast<int>(tio.c_ospeed);
}

}  // namespace tp::platform
