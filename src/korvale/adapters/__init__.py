"""Agent adapters: wrap an agent of some framework so the engine can drive it."""
