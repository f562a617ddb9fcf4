// The drive driver's reply decoding fed with arbitrary bytes as from the controller: the
// version check of connect, then the pose, steadiness and spare queries and a few commands,
// each reading whatever part of its reply the input holds. The first byte sets how many bytes
// one receive returns (0: as many as asked).

#include <cstddef>
#include <cstdint>
#include "FuzzConnection.h"
#include "drive/TuvakDrive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
  if (size < 1) {
    return 0;
  }
  tolm_fuzz::FuzzConnection con(data + 1, size - 1, data[0] & 0x3f);
  tolm::TuvakDrive drive;
  drive.setConnection(&con);
  drive.connect("fuzz", 115200);
  for (int round = 0; round < 4 && !con.exhausted(); ++round) {
    // A dropped link is taken up again, as the robot program's next cycle would find it.
    if (!drive.isConnected()) {
      con.connect("fuzz", 115200);
    }
    drive.position();
    drive.isStable();
    drive.spareQuery1();
    drive.spareQuery2();
    drive.spareAngleQuery();
    drive.followLine(1000, -2000, tolm::deg(45));
    drive.spin(tolm::deg(-720));
    drive.setWheelVelocity(static_cast<unsigned>(round), 300);
    drive.adjustPosition(tolm::Position<tolm::long32>(10, -10, tolm::deg(1)));
    drive.stop();
  }
  drive.what();
  return 0;
}
