"""Reference model of the enhancement network, its runner and its test weights."""
