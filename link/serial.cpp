// The serial port of the dongle: opened raw at 57600 baud 8N1 and closed with
// the terminal settings the device had before.
#include "link/link.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The settings the device had when it was last opened; one port is open at a time.
struct termios savedTermios {};

}  // namespace

int open_serial(const char* path)
{
    int handle = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (handle < 0)
        return -1;
    // A path that is no terminal makes these calls fail; the handle is still
    // handed out, and later reads and writes show whether data flows.
    tcgetattr(handle, &savedTermios);
    struct termios raw = savedTermios;
    raw.c_iflag = IGNPAR | IXOFF;
    raw.c_oflag = 0;
    raw.c_cflag = B57600 | CS8 | CREAD | HUPCL | CLOCAL;
    raw.c_lflag = 0;
    // The line discipline and c_cc (VMIN/VTIME) stay as the device had them.
    tcsetattr(handle, TCSANOW, &raw);
    // Whatever the dongle sent before we opened belongs to nobody.
    tcflush(handle, TCIOFLUSH);
    return handle;
}

int close_serial(int handle)
{
    tcflush(handle, TCIOFLUSH);
    tcsetattr(handle, TCSANOW, &savedTermios);
    (void)close(handle);  // Linux frees the descriptor even when close fails
    return 0;
}
