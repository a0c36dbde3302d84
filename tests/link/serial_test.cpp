// The serial port on a pseudo-terminal: raw 57600 8N1 while open, the old
// settings back after closing, stale input discarded.
#include <gtest/gtest.h>

#include <termios.h>

#include "link/link.h"
#include "link/link_test_util.h"

TEST(SerialPort, OpenSetsRaw57600AndCloseRestores)
{
    link_test::Pty pty;
    ASSERT_GE(pty.master, 0);
    // Give the slave distinctive settings to come back to.
    int probe = open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(probe, 0);
    struct termios before;
    ASSERT_EQ(tcgetattr(probe, &before), 0);
    before.c_cflag = (before.c_cflag & ~CBAUD) | B9600;
    before.c_lflag |= ICANON | ECHO;
    before.c_cc[VMIN] = 3;
    ASSERT_EQ(tcsetattr(probe, TCSANOW, &before), 0);
    ASSERT_EQ(tcgetattr(probe, &before), 0);

    int handle = open_serial(pty.slave.c_str());
    ASSERT_GE(handle, 0);
    struct termios t;
    ASSERT_EQ(tcgetattr(handle, &t), 0);
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B57600));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B57600));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag, static_cast<tcflag_t>(B57600 | CS8 | CREAD | HUPCL | CLOCAL));
    EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNPAR | IXOFF));
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);    // non-canonical, no echo, no signals
    EXPECT_EQ(t.c_cc[VMIN], 3);  // control characters stay as the device had them

    EXPECT_EQ(close_serial(handle), 0);
    struct termios after;
    ASSERT_EQ(tcgetattr(probe, &after), 0);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cc[VMIN], 3);
    close(probe);
}

TEST(SerialPort, MissingDeviceGivesMinusOne)
{
    EXPECT_EQ(open_serial("/nonexistent/ttyUSB9"), -1);
}

TEST(SerialPort, BytesSentBeforeTheOpeningAreDiscarded)
{
    link_test::Pty pty;
    ASSERT_GE(pty.master, 0);
    // Keep the slave open so the early bytes wait in its input queue.
    int early = open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(early, 0);
    pty.write_bytes({0x55, 0x00, 0x01, 0x02});
    usleep(50 * 1000);
    int handle = open_serial(pty.slave.c_str());
    ASSERT_GE(handle, 0);
    pty.write_bytes({0xAB});
    uint8_t got[8];
    struct pollfd p {
        handle, POLLIN, 0
    };
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_EQ(read(handle, got, sizeof got), 1);
    EXPECT_EQ(got[0], 0xAB);
    close_serial(handle);
    close(early);
}
