-- The boot script of the smallest game: it greets at init, counts a few frames and ends the run.
local FRAMES = 3
local frames = 0

function init()
	print("hello from samples/hello: init")
	-- Engine modules live in the ironfern namespace; math values are temporaries valid until the next frame.
	local Vector3 = ironfern.Vector3
	local v = Vector3(3, 4, 12)
	print(string.format("hello from samples/hello: |%s| = %g", tostring(v), Vector3.length(v)))
end

function update(dt)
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
