-- The boot script of the smallest game: it greets when the engine runs it.
print("hello from samples/hello")
