-- The boot script of the smallest game: it greets at init, shows what its mod (samples/hello_mod, built into the
-- game's "mods") has to say, then counts a few frames and ends the run.
local FRAMES = 3
local frames = 0

-- The mod is shown in steps, one per frame until each is ready: "scanning" for mods, "loading" the first mod's
-- greeting package, "done".
local mod_step = "scanning"
local greeting_package = nil

function init()
	print("hello from samples/hello: init")
	-- Engine modules live in the ironfern namespace; math values are temporaries valid until the next frame.
	local Vector3 = ironfern.Vector3
	local v = Vector3(3, 4, 12)
	print(string.format("hello from samples/hello: |%s| = %g", tostring(v), Vector3.length(v)))
	-- The scan runs on a thread of its own; update polls it.
	ironfern.Mod.start_scan()
end

-- Takes the mod one step further; true once there is nothing more to show.
local function show_mod()
	local Mod, ResourcePackage = ironfern.Mod, ironfern.ResourcePackage
	if mod_step == "scanning" then
		if Mod.is_scanning() then
			return false
		end
		local mods = Mod.mods()
		print(string.format("hello from samples/hello: %d mods", #mods))
		mod_step = "done"
		if #mods == 0 then
			return true
		end
		-- Mods count from the script index base, like every list the engine hands to scripts.
		local first = mods[1]
		print(string.format("hello from samples/hello: mod %d: %s", first, (Mod.info(first):gsub("%s+$", ""))))
		greeting_package = Mod.resource_package(first, "greeting")
		if not greeting_package then
			print("hello from samples/hello: the mod has no greeting package")
			return true
		end
		ResourcePackage.load(greeting_package)
		mod_step = "loading"
		return false
	end
	if mod_step == "loading" then
		if not ResourcePackage.has_loaded(greeting_package) then
			return false
		end
		ResourcePackage.flush(greeting_package)
		local greeting = require "greeting"
		print(string.format("hello from samples/hello: the mod says \"%s\"", greeting.text))
		-- The script keeps what it required; the package's resources can go.
		ResourcePackage.unload(greeting_package)
		Mod.release_resource_package(greeting_package)
		greeting_package = nil
		mod_step = "done"
	end
	return true
end

function update(dt)
	if not show_mod() then
		return
	end
	frames = frames + 1
	print(string.format("hello from samples/hello: update %d", frames))
	if frames == FRAMES then
		ironfern.Application.quit()
	end
end

function render()
end

function shutdown()
	print(string.format("hello from samples/hello: shutdown after %d frames", frames))
end
