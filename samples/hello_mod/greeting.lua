-- The mod's one script: the game requires it once the mod's greeting package has loaded.
return {
	text = "hello from samples/hello_mod",
}
