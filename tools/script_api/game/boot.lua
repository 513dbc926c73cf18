-- Prints one line per name a script can reach in the ironfern namespace, sorted: "script-api: Module.name" for a
-- function or constant of a module (operators as "Module.__add"), "script-api: Module()" for a module that makes
-- values when called. The module's own bookkeeping (__index, _name) is left out.
local names = {}
for module, value in pairs(ironfern) do
	if type(value) == "table" then
		for key, member in pairs(value) do
			if key ~= "__index" and key ~= "_name" then
				names[#names + 1] = module .. "." .. tostring(key)
			end
		end
		local meta = getmetatable(value)
		if meta and meta.__call then
			names[#names + 1] = module .. "()"
		end
	else
		names[#names + 1] = module
	end
end
table.sort(names)
for _, name in ipairs(names) do
	print("script-api: " .. name)
end

function init()
	ironfern.Application.quit()
end

function update()
end

function render()
end

function shutdown()
end
