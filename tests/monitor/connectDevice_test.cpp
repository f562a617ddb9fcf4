/*
 * Checks what connectDevice returns and prints for four device types: on failure a prefix for the
 * type and then the device's error text, on success nothing. The failures come from a path that
 * cannot be opened and from an emulated controller set to version 1, 0, 0; the success uses the
 * same emulator with its version left alone.
 */
#include "monitor/connectDevice.h"

#include <gtest/gtest.h>
#include <functional>
#include <string>
#include "DriveEmulator.h"
#include "EmulatorLink.h"
#include "OutputCapture.h"
#include "TempDir.h"
#include "drive/TuvakDrive.h"
#include "drive/mTuvakDrive.h"
#include "range_finder/UrgDevice.h"
#include "range_finder/mUrgDevice.h"

using tolm_test::OutputCapture;
using tolm_test::TempDir;

namespace
{
  const char* const Missing = "/nonexistent/tty";

  struct Case
  {
    const char* expected;
    std::function<bool()> connect;
  };
}

// Run mode None: every overload connects the device it is given and, on failure, prints its
// own prefix and the device's text on standard output.
TEST(connectDeviceTest, PrintsThePrefixOfEachDeviceAndItsErrorTextOnFailure)
{
  TempDir dir;
  tolm::TuvakDrive drive;
  tolm::UrgDevice urg;
  tolm::mTuvakDrive m_drive;
  tolm::mUrgDevice m_urg;
  // The lambdas hold references to the four devices above, so the devices must outlive this table.
  // Wrapping them in one function type lets a single loop run four different overloads.
  const Case cases[] = {
    {"TuvakDrive::connect: open failed: /nonexistent/tty\n",
     [&] { return tolm::connectDevice(drive, Missing, 115200); }},
    {"urgDevice::connect: open failed: /nonexistent/tty\n",
     [&] { return tolm::connectDevice(urg, Missing, 115200); }},
    {"mTuvakDrive::connect: open failed: /nonexistent/tty\n",
     [&] { return tolm::connectDevice(m_drive, Missing, 115200); }},
    {"murgDevice::connect: open failed: /nonexistent/tty\n",
     [&] { return tolm::connectDevice(m_urg, Missing, 115200); }},
  };
  for (const Case& c : cases) {
    // Each case gets a new capture, made before the call, so the text compared is this device's
    // line alone.
    OutputCapture out(1, dir.file("stdout.txt"));
    EXPECT_FALSE(c.connect());
    EXPECT_EQ(out.text(), c.expected);
  }
}

TEST(connectDeviceTest, ASuccessfulConnectPrintsNothing)
{
  TempDir dir;
  tolm_test::DriveEmulator controller;
  tolm_test::EmulatorLink link(controller, tolm_test::EmulatorLink::Pty);
  ASSERT_TRUE(link.ok());
  tolm::mTuvakDrive drive;
  OutputCapture out(1, dir.file("stdout.txt"));
  EXPECT_TRUE(tolm::connectDevice(drive, link.path().c_str(), 115200));
  EXPECT_EQ(out.text(), "");
}

TEST(connectDeviceTest, AControllerOfTheWrongVersionIsReportedWithTheDriversText)
{
  TempDir dir;
  tolm_test::DriveEmulator controller;
  // Set before the drive connects. The port itself opens, so the text expected below is about the
  // version and not "open failed".
  controller.setVersion(1, 0, 0);
  tolm_test::EmulatorLink link(controller, tolm_test::EmulatorLink::Pty);
  ASSERT_TRUE(link.ok());
  tolm::mTuvakDrive drive;
  OutputCapture out(1, dir.file("stdout.txt"));
  EXPECT_FALSE(tolm::connectDevice(drive, link.path().c_str(), 115200));
  EXPECT_EQ(out.text(), "mTuvakDrive::connect: please update controller version.\n");
}
