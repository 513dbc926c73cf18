-- The boot script of the smallest game: it greets at init with a line from its settings, makes a world with one
-- entity (placed by a transform, tagged, running a flow and a script), shows what its mod (samples/hello_mod, built
-- into the game's "mods") has to say, saves how many times it ran and loads that back, then loads a level, spawns,
-- moves and animates units for a few frames, printing where they are, drops a crate on the yard's ground, and ends
-- the run; with rendering on it draws the plaza every frame. The engine calls init, update, render and shutdown: all
-- four must exist.
local FRAMES = 3
local frames = 0
local world = nil
-- True when the engine renders (the main window then has a place on the screen).
local rendering = false

-- The mod is shown in steps, one per frame until each is ready: "scanning" for mods, "loading" the first mod's
-- greeting package, "done".
local mod_step = "scanning"
local greeting_package = nil

-- The plaza, the picture the sample draws with rendering on: a world of its own holding the level "plaza" (a grass
-- field lit by a directional sun, two stone pillars and a stone runner), an eye twelve metres back and four up that
-- looks down a little along y, the plaza's shading environment (the ambient light) and a viewport of the render
-- configuration's "lit" template (clear, the opaque lit pass, a fullscreen copy to the back buffer). Every engine
-- frame moves the runner a little along x and draws the plaza once.
local plaza, plaza_level, runner, plaza_eye, plaza_camera, plaza_shading, plaza_viewport
local plaza_frames = 0

local function open_plaza()
	local Application, World, Unit, Vector3, Quaternion =
		ironfern.Application, ironfern.World, ironfern.Unit, ironfern.Vector3, ironfern.Quaternion
	plaza = Application.new_world()
	plaza_level = World.load_level(plaza, "plaza")
	runner = World.unit_by_name(plaza, "runner")
	plaza_eye = World.spawn_unit(plaza, "units/eye", Vector3(0, -12, 4), Quaternion(Vector3(1, 0, 0), -0.3))
	plaza_camera = Unit.camera(plaza_eye, "eye")
	plaza_shading = World.create_shading_environment(plaza, "environments/plaza")
	plaza_viewport = Application.create_viewport(plaza, "lit")
end

-- The runner's place along x after the given number of frames: it swings a metre either side of x = -2, so it
-- never crosses the middle of the picture.
local function runner_x(frame)
	return -2 + math.sin(0.1 * frame)
end

local function move_plaza(dt)
	if not plaza then
		return
	end
	local Unit, Vector3 = ironfern.Unit, ironfern.Vector3
	Unit.set_local_position(runner, Unit.node(runner, "root"), Vector3(runner_x(plaza_frames), 0, 0))
	ironfern.World.update(plaza, dt)
end

local function close_plaza()
	if not plaza then
		return
	end
	local Application = ironfern.Application
	Application.destroy_viewport(plaza, plaza_viewport)
	Application.release_world(plaza)
	print(string.format("hello from samples/hello: the plaza drawn %d frames", plaza_frames))
	plaza = nil
end

function init()
	print("hello from samples/hello: init")
	-- The game's own settings: the "script_data" block of settings.ini.
	local settings = ironfern.Application.settings()
	print(string.format("hello from samples/hello: the settings say \"%s\"", settings.greeting))
	-- Texts in the current language ("en" at start) from the "strings" resource "menu", in the boot package.
	local Localizer = ironfern.Localizer
	local menu = Localizer("menu")
	print(string.format("hello from samples/hello: %s", menu:lookup("greeting")))
	Localizer.set_language("fr")
	print(string.format("hello from samples/hello: %s", menu:lookup("greeting")))
	Localizer.set_language("en")
	-- Engine modules live in the ironfern namespace; math values are temporaries valid until the next frame.
	local Vector3 = ironfern.Vector3
	local v = Vector3(3, 4, 12)
	print(string.format("hello from samples/hello: |%s| = %g", tostring(v), Vector3.length(v)))
	-- A world holds the game's units; the application lists its worlds oldest first. It has physics: the yard's
	-- ground is solid and a crate is dropped on it.
	local Application = ironfern.Application
	world = Application.new_world()
	print(string.format("hello from samples/hello: %d world, platform \"%s\"", #Application.worlds(),
		Application.platform()))
	-- The world's shading environment, from the sample's resource; switching it to a resource makes it anew.
	local World = ironfern.World
	shading = World.create_shading_environment(world, "environments/day")
	World.set_shading_environment(world, shading, "environments/day")
	print(string.format("hello from samples/hello: a shading environment (%s)", type(shading)))
	-- The system report names the machine's sound output devices in its "--- Sound" section.
	local sound = Application.sysinfo():match("%-%-%- Sound\n(.-)%-%-%-") or ""
	for line in sound:gmatch("[^\n]+") do
		print("hello from samples/hello: " .. line)
	end
	-- The main window's place on the screen (-2147483648, 0, 0, 0 when rendering is off and there is none), the
	-- screen's DPI scale and the display adapters; the DLC scan started here is read back in update.
	local Window, DisplayAdapter = ironfern.Window, ironfern.DisplayAdapter
	local x, y, width, height = Window.rect()
	rendering = x ~= -2147483648
	print(string.format("hello from samples/hello: the main window at (%d, %d), %d x %d, DPI scale %g, %d display adapters",
		x, y, width, height, Window.get_dpi_scale(), DisplayAdapter.num_adapters()))
	ironfern.DLC.scan_for_dlc()
	-- An entity is a bare handle that components give meaning to: here a transform puts it in the world and a tag
	-- lets the world's tag store find it again. Component managers belong to the world (or to the application).
	local EntityManager, TransformComponent, TagComponent =
		ironfern.EntityManager, ironfern.TransformComponent, ironfern.TagComponent
	local entity = EntityManager.create(world)
	local transforms = EntityManager.transform_component(world)
	TransformComponent.create(transforms, entity)
	TransformComponent.set_local_position(transforms, entity, Vector3(1, 2, 3))
	local tags = EntityManager.tag_component(world)
	TagComponent.add_tag(tags, entity, "crate")
	local p = TransformComponent.world_position(transforms, entity)
	print(string.format("hello from samples/hello: the entity stands at (%g, %g, %g), %d entity tagged \"crate\"",
		Vector3.x(p), Vector3.y(p), Vector3.z(p), #TagComponent.get_entities(tags, "crate")))
	-- The entity also runs the crate's flow (a flow component) and the crate's script (a script component). A flow's
	-- named outputs are its variables: the boot script hands the flow its entity and reads it back. A message
	-- broadcast to the world's scripts reaches every script that has a function of that name.
	local FlowComponent, ScriptComponent = ironfern.FlowComponent, ironfern.ScriptComponent
	local flows = EntityManager.flow_component(world)
	local flow = FlowComponent.create(flows, entity)
	FlowComponent.set_property(flows, flow, "flow", "units/crate")
	FlowComponent.set_flow_variable(flows, flow, "spawned", entity)
	print(string.format("hello from samples/hello: the entity's flow holds the entity it was given: %s",
		tostring(FlowComponent.flow_variable(flows, flow, "spawned") == entity)))
	local scripts = EntityManager.script_component(world)
	ScriptComponent.set_property(scripts, ScriptComponent.create(scripts, entity), "script", "crate_script")
	ScriptComponent.broadcast(scripts, "greet", "the boot script")
	-- A second entity hangs at (1, 2, 3) under the first, so it stands at (2, 4, 6); its flow moves it in world space
	-- to (1, 2, 3) with SetEntityWorldPosition when it hears that it was spawned, which the boot script tells it.
	local placed = EntityManager.create(world)
	TransformComponent.create(transforms, placed)
	TransformComponent.link(transforms, placed, entity, Vector3(1, 2, 3))
	local placed_flow = FlowComponent.create(flows, placed)
	FlowComponent.set_property(flows, placed_flow, "flow", "units/placer")
	FlowComponent.set_flow_variable(flows, placed_flow, "spawned", placed)
	FlowComponent.trigger_flow_event(flows, placed_flow, "entity_spawned")
	local moved = TransformComponent.world_position(transforms, placed)
	print(string.format("hello from samples/hello: the second entity's flow placed it at (%g, %g, %g)",
		Vector3.x(moved), Vector3.y(moved), Vector3.z(moved)))
	-- The scan runs on a thread of its own; update polls it.
	ironfern.Mod.start_scan()
	if rendering then
		open_plaza()
	end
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

-- The DLC scan runs on a thread of its own; true once its result has been shown.
local dlc_shown = false
local function show_dlc()
	local DLC = ironfern.DLC
	if not dlc_shown and DLC.scan_done() then
		print(string.format("hello from samples/hello: %d DLC found", #DLC.scan_result()))
		dlc_shown = true
	end
	return dlc_shown
end

-- Saving and loading run on the save system's thread: each call answers a token that update polls until it is done.
-- The save step loads what the last run saved (nothing on the first run), saves the count one higher, then loads
-- it back and shows it.
local save_step = "start"
local save_token = nil
local runs = 0

-- Takes saving one step further; true once done.
local function show_save()
	local SaveSystem = ironfern.SaveSystem
	if save_step == "done" then
		return true
	end
	if save_step == "start" then
		if not SaveSystem.exists() then
			print("hello from samples/hello: no save_dir in settings.ini, nothing saved")
			save_step = "done"
			return true
		end
		save_token = SaveSystem.auto_load("hello")
		save_step = "loading last run"
		return false
	end
	local progress = SaveSystem.progress(save_token)
	if not progress.done then
		return false
	end
	SaveSystem.close(save_token)
	if save_step == "loading last run" then
		-- A first run finds no save: progress.error says why, and the count starts at 0.
		runs = progress.data and progress.data.runs or 0
		save_token = SaveSystem.auto_save("hello", { runs = runs + 1 })
		save_step = "saving"
		return false
	end
	if save_step == "saving" then
		if progress.error then
			print("hello from samples/hello: the save failed: " .. progress.error)
			save_step = "done"
			return true
		end
		print(string.format("hello from samples/hello: saved \"hello\" (run %d)", runs + 1))
		save_token = SaveSystem.auto_load("hello")
		save_step = "loading"
		return false
	end
	if progress.error then
		print("hello from samples/hello: the load failed: " .. progress.error)
	else
		print(string.format("hello from samples/hello: loaded \"hello\": run %d", progress.data.runs))
	end
	save_step = "done"
	return true
end

-- The world's part, one step per frame once the rest is shown. The first frame loads the level "yard" (its crate
-- stands turned a quarter round z at (2, 0, 3)) and spawns two more crates: the mover, turned the same way at the
-- origin, and the rider, linked under the mover two metres along the mover's own y axis. Every frame moves the
-- mover to (frame, 0, 0) with set_local_position, updates the world and prints where the nodes are in the world;
-- the last frame destroys the crates but one (the drop below ends with the level). That one, the bobber at
-- (-3, 0, 0), plays the clip "units/crate_bob" on its lid; the script steps the clip half a second a frame itself
-- (the clip's own speed is 0), so that every run prints the same heights: the lid rises from 0.5 towards 0.75. It
-- stays until its chime ends, and the world with it.
local level, mover, rider = nil, nil, nil
local bobber, bob = nil, nil
-- The crate the yard's flow spawns (the level does not own it).
local yard_spawned = nil
-- The eye the game looks through, ten metres back from the yard's middle and three up, its camera looking along y
-- at the yard crate; with rendering on, the viewport it draws through (the render configuration's "default").
local eye, eye_camera, viewport = nil, nil, nil

local function place(unit, name)
	local p = ironfern.Unit.world_position(unit, ironfern.Unit.node(unit, name))
	local Vector3 = ironfern.Vector3
	return string.format("(%.3f, %.3f, %.3f)", Vector3.x(p), Vector3.y(p), Vector3.z(p))
end

local function show_world(frame, dt)
	local World, Unit, Vector3, Quaternion = ironfern.World, ironfern.Unit, ironfern.Vector3, ironfern.Quaternion
	if frame == 1 then
		level = World.load_level(world, "yard")
		local quarter = Quaternion(Vector3(0, 0, 1), math.pi / 2)
		mover = World.spawn_unit(world, "units/crate", Vector3(0, 0, 0), quarter)
		rider = World.spawn_unit(world, "units/crate", Vector3(0, 0, 5))
		World.link_unit(world, rider, mover)
		Unit.set_local_position(rider, Unit.node(rider, "root"), Vector3(0, 2, 0))
		local crate = World.unit_by_name(world, "yard_crate")
		print(string.format("hello from samples/hello: the level placed a %s, %d units in the world",
			Unit.get_data(crate, "kind"), World.num_units(world)))
		-- The level as scripts see it: where it stands, the units it placed, and what its resource says of them.
		local Level, LevelResource = ironfern.Level, ironfern.LevelResource
		local at = ironfern.Matrix4x4.translation(Level.pose(level))
		local crate_index = Level.unit_index(level, crate)
		print(string.format("hello from samples/hello: the yard stands at (%g, %g, %g) with %d units; "
			.. "its unit %d is a %s", Vector3.x(at), Vector3.y(at), Vector3.z(at), #Level.units(level), crate_index,
			LevelResource.unit_data("yard", crate_index):get("kind")))
		-- The crate's flow kept the unit its spawned event was given in its named output "spawned".
		print(string.format("hello from samples/hello: the yard crate's flow holds the crate it spawned: %s",
			tostring(Unit.flow_variable(crate, "spawned") == crate)))
		-- Its flow also turned up its lamp and tinted it when it spawned (SetLightIntensity, SetLightColor).
		print(string.format("hello from samples/hello: the yard crate's lamp shines at %g in (%g, %g, %g)",
			Unit.get_property(crate, "lights", "lamp", "intensity"), Unit.get_property(crate, "lights", "lamp", "color", "x"),
			Unit.get_property(crate, "lights", "lamp", "color", "y"), Unit.get_property(crate, "lights", "lamp", "color", "z")))
		-- The level is loaded: every flow of the world that listens hears it, and the crate's reads the window.
		ironfern.Level.trigger_level_loaded(level)
		print(string.format("hello from samples/hello: on level loaded the yard crate's flow saw a %d x %d window",
			Unit.flow_variable(crate, "window_width"), Unit.flow_variable(crate, "window_height")))
		-- The crate's flow multiplies what the script gives it and adds one.
		Unit.set_flow_variable(crate, "a", 2)
		Unit.set_flow_variable(crate, "b", 3)
		print(string.format("hello from samples/hello: the yard crate's flow computes a * b + 1 = %g for 2 and 3",
			Unit.flow_variable(crate, "product")))
		-- The yard's own flow heard it too: it spawned a second crate two metres up, marked it and lifted its lid.
		for _, unit in ipairs(World.units(world)) do
			if Unit.get_data(unit, "made_by") == "the yard" then
				yard_spawned = unit
				local p = Unit.world_position(unit, Unit.node(unit, "root"))
				local lid = Unit.local_position(unit, Unit.node(unit, "lid"))
				print(string.format("hello from samples/hello: the yard's flow spawned a crate at (%.3f, %.3f, %.3f) "
					.. "with its lid at %.3f, %d units in the world", Vector3.x(p), Vector3.y(p), Vector3.z(p),
					Vector3.y(lid), World.num_units(world)))
			end
		end
		-- The yard's flow pushed that crate upwards and cast a ray down from above it; its named outputs tell what
		-- the ray met (the ground's top).
		print(string.format("hello from samples/hello: the yard's ray down from above the crate: hit %s, distance %.3f",
			tostring(Level.flow_variable(level, "ray_hit")), Level.flow_variable(level, "ray_distance")))
		-- What the crate is made of: its oriented box (a pose and half extents), its meshes and lights, and its
		-- actor slots (its actor is not made at spawn).
		local _, half = Unit.box(crate)
		print(string.format("hello from samples/hello: the yard crate's box is %.2f x %.2f x %.2f, "
			.. "%d meshes, %d lights, %d actors", 2 * Vector3.x(half), 2 * Vector3.y(half), 2 * Vector3.z(half),
			Unit.num_meshes(crate), Unit.num_lights(crate), Unit.num_actors(crate)))
		bobber = World.spawn_unit(world, "units/crate", Vector3(-3, 0, 0))
		bob = Unit.crossfade_animation(bobber, "units/crate_bob")
		Unit.crossfade_animation_set_speed(bobber, bob, 0)
	end
	if frame == 2 then
		-- Spawned in the last frame, the yard crate's flow counted into a flow variable at once and set a second one
		-- at the world's next pass over immediate flow events; its named outputs read both.
		local crate = World.unit_by_name(world, "yard_crate")
		print(string.format("hello from samples/hello: the yard crate's flow counted to %g and its delay set %g",
			Unit.flow_variable(crate, "counted"), Unit.flow_variable(crate, "delayed")))
	end
	Unit.crossfade_animation_set_time(bobber, bob, 0.5 * (frame - 1))
	Unit.set_local_position(mover, Unit.node(mover, "root"), Vector3(frame, 0, 0))
	World.update(world, dt)
	print(string.format("hello from samples/hello: frame %d: mover root %s lid %s, rider root %s lid %s, "
		.. "yard crate lid %s", frame, place(mover, "root"), place(mover, "lid"), place(rider, "root"),
		place(rider, "lid"), place(World.unit_by_name(world, "yard_crate"), "lid")))
	local pushed = Unit.world_position(yard_spawned, Unit.node(yard_spawned, "root"))
	print(string.format("hello from samples/hello: frame %d: the pushed crate stands at height %.3f", frame,
		Vector3.z(pushed)))
	local lid = Unit.world_position(bobber, Unit.node(bobber, "lid"))
	print(string.format("hello from samples/hello: frame %d: the bobber's clip at %.1f s, its lid at height %.3f",
		frame, 0.5 * (frame - 1), Vector3.y(lid)))
	if frame == 1 then
		print(string.format("hello from samples/hello: the bobber's flow played its simple animation's last frame: %s",
			tostring(Unit.flow_variable(bobber, "bob_finished") == 1)))
		-- Where the yard crate's root lands on a 1280 x 720 screen through the eye's camera (x and y in pixels from
		-- the bottom left), and its depth there (0 at the camera's near range, 1 at its far range).
		eye = World.spawn_unit(world, "units/eye", Vector3(0, -10, 3))
		eye_camera = Unit.camera(eye, "eye")
		local crate = World.unit_by_name(world, "yard_crate")
		local Camera, Vector2 = ironfern.Camera, ironfern.Vector2
		local point, depth = Camera.world_to_screen(eye_camera, Unit.world_position(crate, Unit.node(crate, "root")),
			Vector2(1280, 720))
		print(string.format("hello from samples/hello: the yard crate is at (%.1f, %.1f) on a 1280 x 720 screen "
			.. "at depth %.3f", Vector3.x(point), Vector3.y(point), depth))
		if rendering then
			viewport = ironfern.Application.create_viewport(world, "default")
		end
	end
	if frame == FRAMES then
		-- The bobber stays until the run ends: its flow hears its chime finish (update waits for that).
		if viewport then
			ironfern.Application.destroy_viewport(world, viewport)
			viewport = nil
		end
		World.destroy_unit(world, eye)
		World.destroy_unit(world, yard_spawned)
		World.destroy_unit(world, rider)
		World.destroy_unit(world, mover)
	end
end

-- Then a crate is dropped on the yard's ground: spawned with its root a metre and a quarter up, its dynamic box actor
-- made, and the world stepped a fixed sixtieth of a second per engine frame, printing the crate's height each frame:
-- it falls and comes to rest with its root at half the crate's height, 0.25 m above the ground. The last drop frame
-- destroys the crate and the level.
local DROP_FRAMES = 60
local dropped, drop_frame = nil, 0

local function drop_crate()
	local World, Unit, Vector3 = ironfern.World, ironfern.Unit, ironfern.Vector3
	if drop_frame == 0 then
		dropped = World.spawn_unit(world, "units/crate", Vector3(0, -3, 1.25))
		Unit.create_actor(dropped, Unit.find_actor(dropped, "crate"))
	end
	drop_frame = drop_frame + 1
	World.update(world, 1 / 60)
	local p = Unit.world_position(dropped, Unit.node(dropped, "root"))
	print(string.format("hello from samples/hello: drop frame %d: the crate at height %.4f", drop_frame,
		Vector3.z(p)))
	if drop_frame == DROP_FRAMES then
		World.destroy_unit(world, dropped)
		World.destroy_level(world, level)
		print(string.format("hello from samples/hello: %d units left", World.num_units(world)))
	end
end

-- The bobber's chime, played by its flow when it was spawned, has ended once the flow's "finished" output set its
-- variable; then the bobber and the world go. True when done (or after ten seconds of waiting, which says so).
local waited = 0
local function hear_chime(dt)
	if not world then
		return true
	end
	local Unit = ironfern.Unit
	local heard = Unit.flow_variable(bobber, "tone_finished") == 1
	waited = waited + dt
	if not heard and waited < 10 then
		return false
	end
	print(string.format("hello from samples/hello: the bobber's flow heard its chime finish: %s", tostring(heard)))
	ironfern.World.destroy_unit(world, bobber)
	ironfern.Application.release_world(world)
	world = nil
	return true
end

-- Every crate's flow calls this when the crate is spawned, with its inputs in a table. While a flow calls into Lua,
-- Application.flow_callback_context_unit() gives the unit whose flow it is (nil for a level's flow). Prints once.
local crate_greeted = false
function crate_spawned(inputs)
	if crate_greeted then
		return
	end
	crate_greeted = true
	local unit = ironfern.Application.flow_callback_context_unit()
	print(string.format("hello from samples/hello: the crate's flow calls, its unit %s (%s)",
		unit and ironfern.Unit.get_data(unit, "kind") or "nil", tostring(rawequal(unit, inputs.unit))))
end

-- The run lasts at least this many engine frames, so that a run with rendering on presents a fair number of them.
local MIN_UPDATES = 100
local updates = 0

-- On the way the display settings change as a player's options menu would change them: the window takes 800 x 600,
-- then the game goes full screen and comes back to its window. With rendering off there is no window to change.
local DISPLAY_STEPS = {
	[30] = { "screen_resolution", { 800, 600 }, "the window is 800 x 600" },
	[50] = { "fullscreen", true, "full screen" },
	[70] = { "fullscreen", false, "back to the window" },
}

local function change_display()
	local step = DISPLAY_STEPS[updates]
	if not step then
		return
	end
	local Application = ironfern.Application
	Application.set_user_setting(step[1], step[2])
	Application.apply_user_settings()
	print(string.format("hello from samples/hello: display settings applied: %s", step[3]))
end

-- "--frames N" on the engine's command line ends the run after N engine frames, wherever the rest has got to;
-- "--frames 0" runs until the window is closed.
local frame_limit = nil
do
	local arguments = { ironfern.Application.argv() }
	for i = 1, #arguments - 1 do
		if arguments[i] == "--frames" then
			frame_limit = tonumber(arguments[i + 1])
		end
	end
end

function update(dt)
	updates = updates + 1
	move_plaza(dt)
	if frame_limit and frame_limit > 0 and updates >= frame_limit then
		ironfern.Application.quit()
		return
	end
	change_display()
	-- One thing at a time, so that the lines come in the same order at every run.
	if frames < FRAMES then
		if not show_mod() or not show_dlc() or not show_save() then
			return
		end
		frames = frames + 1
		print(string.format("hello from samples/hello: update %d", frames))
		show_world(frames, dt)
	elseif drop_frame < DROP_FRAMES then
		drop_crate()
	end
	if frames == FRAMES and drop_frame == DROP_FRAMES and hear_chime(dt) and updates >= MIN_UPDATES
		and frame_limit ~= 0 then
		ironfern.Application.quit()
	end
end

-- With rendering on, one frame of the yard is drawn through the eye's camera into the main window's back buffer and
-- written as a DDS file beside the game's saves (%APPDATA%, which is $XDG_DATA_HOME here).
local frame_saved = false
local function draw_yard()
	if not viewport or frame_saved then
		return
	end
	frame_saved = true
	local Application = ironfern.Application
	Application.render_world(world, eye_camera, shading, viewport)
	local user_data = os.getenv("XDG_DATA_HOME") or ((os.getenv("HOME") or ".") .. "/.local/share")
	local path = user_data .. "/ironfern/hello/frame.dds"
	Application.save_render_target("back_buffer", path)
	local file = io.open(path, "rb")
	local size = file and file:seek("end") or 0
	if file then
		file:close()
	end
	print(string.format("hello from samples/hello: a frame of the yard drawn and written to %s (%d bytes)", path, size))
end

function render()
	draw_yard()
	-- The plaza after the yard: the yard's frame is read back from the back buffer before the plaza covers it.
	if plaza then
		ironfern.Application.render_world(plaza, plaza_camera, plaza_shading, plaza_viewport)
		plaza_frames = plaza_frames + 1
	end
end

function shutdown()
	close_plaza()
	if world then
		ironfern.Application.release_world(world)
	end
	print(string.format("hello from samples/hello: shutdown after %d frames (%d engine frames)", frames, updates))
end
