-- A small world: a wall and a crate of boxes, a pole, the robot's drive controller and a range
-- finder looking at the wall, the camera above it, and an event counting the milliseconds.

local manager = DeviceManager()

manager:createDevice("/dev/ttyUSB0", "TuvakDrive", "drive")
manager:device("drive"):activate()
manager:model("drive"):setPosition(Position(-2500, -2500, deg(0)), nil, false)

manager:createDevice("/dev/ttyACM0", "UrgDevice", "urg")
manager:device("urg"):activate()
manager:model("urg"):setPosition(Position(0, 0, deg(0)), nil, false)

-- The wall's near face is 2900 mm ahead of the range finder.
wall = Box(200, 4000, 1000, 50)
wall:setPosition(Position(3000, 0, deg(0)), nil, false)

crate = Box(400, 400, 400, 5)
crate:setPosition(Position(-1500, 1500, deg(45)), nil, false)

pole = Cylinder(100, 1200, 3)
pole:setPosition(Position(1500, -1800, deg(0)), nil, false)

camera = CameraViewManager()
camera:setInitialView(0, 0, 12, deg(0), deg(0), deg(0))
camera:setScale(0.5)

elapsed = 0
manager:createEvent(function() elapsed = elapsed + 1 end, "clock")

built = true
