-- The example world: a walled floor, two poles inside the robot's route, a crate, the robot's
-- drive controller with the range finder on top of it, and a camera looking down on the route
-- from the south.
-- Lengths in millimetres (the camera in metres), masses in kilograms.

local manager = DeviceManager()

-- The controller's odometry starts at the origin heading along +x, but the robot is set down
-- a little off that pose, as a real one would be: the poles pull its estimate back.
local start = { x = 80, y = -80, heading = 3 }
manager:createDevice("/dev/ttyUSB0", "TuvakDrive", "robot")
local robot = manager:model("robot")
manager:device("robot"):activate()
robot:setPosition(Position(start.x, start.y, deg(start.heading)), nil, false)

-- The range finder sits 20 mm above the chassis, over the axle centre (the point whose pose
-- the drive reports), and is fixed to the chassis. The offset is added to the chassis centre,
-- which lies 70 mm behind the axle; the chassis heading is added to the angle.
local a = math.rad(start.heading)
local function round(v) return math.floor(v + 0.5) end
manager:createDevice("/dev/ttyACM0", "UrgDevice", "urg")
manager:device("urg"):activate()
manager:model("urg"):setPosition3d(Point3d(round(70 * math.cos(a)), round(70 * math.sin(a)), 20),
                                   0, 0, 1, deg(0), robot, true)

-- The poles of "poles.txt".
poles = {}
for i, p in ipairs({ { 800, 1000 }, { 1300, 600 } }) do
  local pole = Cylinder(50, 1000, 20)
  pole:setPosition(Position(p[1], p[2], deg(0)), nil, false)
  poles[i] = pole
end

-- Walls well behind the poles, so that a pole always stands out from what lies beyond it;
-- low and thick, since tall thin boxes topple on the soft ground contacts.
walls = {}
local function wall(x, y, lx, ly)
  local w = Box(lx, ly, 300, 100)
  w:setPosition(Position(x, y, deg(0)), nil, false)
  walls[#walls + 1] = w
end
-- The long walls stand between the short ones without touching them: boxes that overlap
-- push each other apart.
wall(-1500, 750, 300, 5200)
wall(3500, 750, 300, 5200)
wall(1000, -1850, 4660, 300)
wall(1000, 3350, 4660, 300)

crate = Box(400, 400, 400, 10)
crate:setPosition(Position(2800, -800, deg(30)), nil, false)

camera = CameraViewManager()
camera:setInitialView(1.0, -0.2, 7.0, deg(-30), deg(0), deg(0))
camera:setScale(1.0)

-- Test aid, off unless TOLM_TRACE_POSE is set: every 10 ms of simulated time, the robot's true
-- pose in the physics world on standard error, as "true_pose <ms> <x mm> <y mm> <heading rad>".
if os.getenv("TOLM_TRACE_POSE") then
  manager:createEvent(function()
    local now = ticks()
    if now % 10 == 0 then
      local p = robot:position()
      io.stderr:write(string.format("true_pose %d %d %d %.5f\n", now, p.x, p.y, p:rad()))
    end
  end, "true_pose_trace")
end
