The smallest mod, for samples/hello: a greeting package whose script answers a line for the game to print.
