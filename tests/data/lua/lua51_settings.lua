-- A settings script in the Lua 5.1 manner: global unpack and loadstring, varargs through
-- select and arg-free functions, no modules. It must run unchanged.

local sizes = { {1000, 200, 500, 4}, {300, 300, 300, 1} }
boxes = {}
for i = 1, #sizes do
  local lx, ly, lz, mass = unpack(sizes[i])
  local box = Box(lx, ly, lz, mass)
  box:setPosition(Position(i * 1000, -i * 500, deg(0)), nil, false)
  table.insert(boxes, box)
end

local makeCount = loadstring("return function(...) return select('#', ...) end")()
local parts = {}
for word in string.gmatch("one two three", "%a+") do
  parts[#parts + 1] = string.upper(word)
end

lua51_result = string.format("%d boxes, %d args, %s, %d", #boxes, makeCount(1, nil, 3),
                             table.concat(parts, "+"), math.floor(7 / 2))
