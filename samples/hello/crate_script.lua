-- The crate's script: an entity runs it through its script component, which requires this module once per world
-- and calls the functions of its "component" table by name: each message sent to the scripts of the world's
-- entities (ScriptComponent.dispatch, ScriptComponent.broadcast) reaches the function of that name, with the world
-- first.
return {
	component = {
		greet = function(world, who)
			print(string.format("hello from samples/hello: the crate's script was greeted by %s", who))
		end,
	},
}
